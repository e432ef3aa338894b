// Cost of one JACK cycle of 64 frames on the audio thread: the whole mix
// with six singers bound and streaming (jitter buffer read, voice chain,
// waveform, shared reverb, mix), the same with lost packets concealed in
// every stream, the shared reverb alone, and what six
// separate reverbs would cost, and the mix with the six per-singer port
// buffers filled as well, and that cycle with the session recording on
// (the eight channels copied into its ring). Only the render call is timed; feeding the
// jitter buffers belongs to the receiver thread. Each benchmark also reports
// the median and 99th percentile of the single cycles (median_us, p99_us).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "audio/Denormals.h"
#include "audio/HallReverb.h"
#include "audio/OutputMix.h"
#include "audio/Singer.h"
#include "recording/SessionRecorder.h"

namespace {

constexpr std::int64_t block = 64;

// Six bound singers whose buffers a phone keeps just above the target with
// 240-sample packets of a tone; with a loss share, that share of the packets
// never arrives (drawn from a fixed seed), so the read path has holes to
// fill in every stream. The howl analysis runs as in the live program, on
// a worker: here between the timed cycles (inlineHowl: in the cycle itself,
// as the offline mode runs it).
struct Streaming {
    explicit Streaming(double loss_ = 0.0, bool inlineHowl = false) : loss(loss_) {
        for (std::int64_t slot = 0; slot < 6; ++slot) {
            owned.push_back(std::make_unique<Singer>(slot, 48000.0, 0.0, 25.0));
            owned.back()->id = 100 + static_cast<std::uint64_t>(slot);
            owned.back()->params.stopHowl.set(1.0f); // the detector on (off by default)
            if (!inlineHowl)
                owned.back()->chain.howl.useWorker();
            singers.push_back(owned.back().get());
        }
        packet.resize(240);
        feed();
    }
    void feed() {
        for (std::size_t s = 0; s < singers.size(); ++s) {
            Singer& singer = *singers[s];
            singer.chain.howl.serve();
            while (singer.jb.queuedSamples() < singer.jb.targetSamples() + 2 * block) {
                for (std::size_t i = 0; i < packet.size(); ++i) {
                    const double t =
                        static_cast<double>(written[s] + static_cast<std::int64_t>(i)) / 48000.0;
                    packet[i] =
                        howling ? howl(t)
                                : static_cast<float>(
                                      0.2 * std::sin(2.0 * M_PI *
                                                     (200.0 + 50.0 * static_cast<double>(s)) * t));
                }
                random = random * 1664525u + 1013904223u;
                if (static_cast<double>(random >> 8) / 16777216.0 >= loss) {
                    singer.jb.write(static_cast<std::uint32_t>(written[s]), packet.data(), 240,
                                    static_cast<double>(written[s] + 240) / 48000.0);
                }
                written[s] += 240;
            }
        }
    }
    // Six howls at once, one after the other growing by 100 dB/s from
    // -80 dBFS, 0.6 s apart, so that the detector places all six notches.
    static float howl(double t) {
        static constexpr double hz[6] = {500.0, 900.0, 1400.0, 2100.0, 3100.0, 4500.0};
        double x = 0.0;
        for (int k = 0; k < 6; ++k) {
            const double start = 0.6 * k;
            if (t >= start)
                x += std::pow(10.0, std::min(-10.0, -80.0 + 100.0 * (t - start)) / 20.0) *
                     std::sin(2.0 * M_PI * hz[k] * t);
        }
        return static_cast<float>(0.3 * x);
    }
    std::int64_t activeNotches() const {
        std::int64_t n = 0;
        for (Singer* s : singers)
            for (const Param& db : s->chain.howl.notchDb)
                n += db.get() < 0.0f ? 1 : 0;
        return n;
    }
    bool howling = false;
    std::vector<std::unique_ptr<Singer>> owned;
    std::vector<Singer*> singers;
    std::vector<float> packet;
    std::int64_t written[6] = {};
    double loss;
    std::uint32_t random = 12345u;
};

template <typename F>
void timeCycles(benchmark::State& state, F&& cycle, std::function<void()> between = {}) {
    flushDenormals();
    std::vector<double> us;
    us.reserve(1 << 20);
    for (auto _ : state) {
        if (between) {
            between();
        }
        const auto t0 = std::chrono::steady_clock::now();
        cycle();
        const auto t1 = std::chrono::steady_clock::now();
        const double s = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(s);
        if (us.size() < us.capacity()) {
            us.push_back(s * 1e6);
        }
    }
    std::sort(us.begin(), us.end());
    if (!us.empty()) {
        state.counters["median_us"] = us[us.size() / 2];
        state.counters["p99_us"] = us[us.size() * 99 / 100];
    }
}

// Six singer port buffers, as the engine hands them to the mix.
struct VoicePorts {
    explicit VoicePorts(float fill = 0.0f) : buffers(6, std::vector<float>(block, fill)) {
        for (std::size_t i = 0; i < 6; ++i) {
            voices[i] = buffers[i].data();
        }
    }
    std::vector<std::vector<float>> buffers;
    float* voices[6];
};

// Lets the adaptive targets, gates and reverb tails settle before timing.
void settle(Streaming& pool, OutputMix& mix, std::vector<float>& l, std::vector<float>& r,
            float* const* voices = nullptr) {
    for (int i = 0; i < 3000; ++i) {
        pool.feed();
        mix.render(l.data(), r.data(), block, voices);
    }
}

// Untimed, between cycles: empties the recording ring as a writer that looks
// every 100 ms does, keeping it a few seconds full so that the copies run
// through all of it.
void drainLikeTheWriter(RecordRing& ring) {
    std::int64_t n = 0;
    ring.peek(n);
    if (ring.queued() > 48000) {
        ring.release(n);
    }
}

// The six streaming singers' mix, after the adaptive targets, gates and
// reverb tails have settled.
void timeStreamingMix(benchmark::State& state, Streaming& pool) {
    OutputMix mix(pool.singers);
    std::vector<float> l(block), r(block);
    settle(pool, mix, l, r);
    timeCycles(
        state, [&] { mix.render(l.data(), r.data(), block); }, [&] { pool.feed(); });
    benchmark::DoNotOptimize(l.data());
}

void BM_MixSixStreaming(benchmark::State& state) {
    Streaming pool;
    timeStreamingMix(state, pool);
}
BENCHMARK(BM_MixSixStreaming)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The same with 5 % of every phone's packets lost: each stream has a hole
// every 100 ms or so, which its read path conceals.
void BM_MixSixStreamingWithLoss(benchmark::State& state) {
    Streaming pool(0.05);
    timeStreamingMix(state, pool);
}
BENCHMARK(BM_MixSixStreamingWithLoss)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The mix with the howl analysis in the cycle (the offline mode's way).
void BM_MixSixStreamingHowlInline(benchmark::State& state) {
    Streaming pool(0.0, true);
    timeStreamingMix(state, pool);
}
BENCHMARK(BM_MixSixStreamingHowlInline)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

// The mix with the six feedback suppressors switched off: the chain as it
// was before it had one.
void BM_MixSixStreamingHowlOff(benchmark::State& state) {
    Streaming pool;
    for (Singer* s : pool.singers) {
        s->params.stopHowl.set(0.0f);
    }
    timeStreamingMix(state, pool);
}
BENCHMARK(BM_MixSixStreamingHowlOff)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The worst case of the suppressors: every singer with its six notches in
// force (placed by six howls first) and its detector listening.
void BM_MixSixStreamingSixNotchesEach(benchmark::State& state) {
    Streaming pool;
    OutputMix mix(pool.singers);
    std::vector<float> l(block), r(block);
    pool.howling = true;
    for (int i = 0; i < 4000 && pool.activeNotches() < 36; ++i) {
        pool.feed();
        mix.render(l.data(), r.data(), block);
    }
    pool.howling = false;
    state.counters["notches"] = static_cast<double>(pool.activeNotches());
    int applied = 0;
    for (Singer* s : pool.singers)
        applied += s->chain.howl.notching() ? 1 : 0;
    state.counters["notching_singers"] = applied;
    timeCycles(
        state, [&] { mix.render(l.data(), r.data(), block); }, [&] { pool.feed(); });
    benchmark::DoNotOptimize(l.data());
}
BENCHMARK(BM_MixSixStreamingSixNotchesEach)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

// The same cycle as the engine runs it: the mix plus each singer's own
// voice copied to its port buffer (singer_1 .. singer_6).
void BM_MixSixStreamingWithSingerPorts(benchmark::State& state) {
    Streaming pool;
    OutputMix mix(pool.singers);
    std::vector<float> l(block), r(block);
    VoicePorts ports;
    float* const* voices = ports.voices;
    settle(pool, mix, l, r, voices);
    timeCycles(
        state, [&] { mix.render(l.data(), r.data(), block, voices); }, [&] { pool.feed(); });
    benchmark::DoNotOptimize(l.data());
    benchmark::DoNotOptimize(ports.buffers[5].data());
}
BENCHMARK(BM_MixSixStreamingWithSingerPorts)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

// The engine's cycle with the session recording on: the same as above plus
// the recorder's capture of the mix and the six voices into its ring. The
// ring is emptied between cycles, untimed, as the writer thread does.
void BM_MixSixStreamingRecording(benchmark::State& state) {
    Streaming pool;
    OutputMix mix(pool.singers);
    std::vector<float> l(block), r(block);
    VoicePorts ports;
    float* const* voices = ports.voices;
    RecordRing ring(static_cast<std::int64_t>(SessionRecorder::ringSeconds * 48000));
    settle(pool, mix, l, r, voices);
    timeCycles(
        state,
        [&] {
            mix.render(l.data(), r.data(), block, voices);
            ring.push(l.data(), r.data(), voices, block);
        },
        [&] {
            pool.feed();
            drainLikeTheWriter(ring);
        });
    benchmark::DoNotOptimize(l.data());
}
BENCHMARK(BM_MixSixStreamingRecording)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

// Recording off and on in turns within one run, so that a loaded machine
// weighs on both alike: every iteration times one cycle without the copy
// into the ring and the next one with it. Reports the medians and 99th
// percentiles of each (off_/on_median_us, off_/on_p99_us) and the
// difference of the medians (cost_us).
void BM_RecordingOffOnInTurns(benchmark::State& state) {
    flushDenormals();
    Streaming pool;
    OutputMix mix(pool.singers);
    std::vector<float> l(block), r(block);
    VoicePorts ports;
    float* const* voices = ports.voices;
    RecordRing ring(static_cast<std::int64_t>(SessionRecorder::ringSeconds * 48000));
    settle(pool, mix, l, r, voices);
    std::vector<double> off, on;
    off.reserve(1 << 19);
    on.reserve(1 << 19);
    const auto time = [](auto&& f) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    for (auto _ : state) {
        pool.feed();
        const double a = time([&] { mix.render(l.data(), r.data(), block, voices); });
        pool.feed();
        const double b = time([&] {
            mix.render(l.data(), r.data(), block, voices);
            ring.push(l.data(), r.data(), voices, block);
        });
        drainLikeTheWriter(ring);
        state.SetIterationTime(a + b);
        if (off.size() < off.capacity()) {
            off.push_back(a * 1e6);
            on.push_back(b * 1e6);
        }
    }
    std::sort(off.begin(), off.end());
    std::sort(on.begin(), on.end());
    if (!off.empty()) {
        state.counters["off_median_us"] = off[off.size() / 2];
        state.counters["on_median_us"] = on[on.size() / 2];
        state.counters["off_p99_us"] = off[off.size() * 99 / 100];
        state.counters["on_p99_us"] = on[on.size() * 99 / 100];
        state.counters["cost_us"] = on[on.size() / 2] - off[off.size() / 2];
    }
    benchmark::DoNotOptimize(l.data());
}
BENCHMARK(BM_RecordingOffOnInTurns)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The recording's share of the cycle alone: one 64-frame push of eight
// channels into the ring.
void BM_RecordRingPush(benchmark::State& state) {
    std::vector<float> l(block, 0.1f), r(block, 0.2f);
    VoicePorts ports(0.3f);
    float* const* voices = ports.voices;
    RecordRing ring(static_cast<std::int64_t>(SessionRecorder::ringSeconds * 48000));
    timeCycles(
        state, [&] { ring.push(l.data(), r.data(), voices, block); },
        [&] { drainLikeTheWriter(ring); });
}
BENCHMARK(BM_RecordRingPush)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_MixIdle(benchmark::State& state) {
    Streaming pool;
    for (Singer* s : pool.singers) {
        s->id = 0;
    }
    OutputMix mix(pool.singers);
    std::vector<float> l(block), r(block);
    timeCycles(state, [&] { mix.render(l.data(), r.data(), block); });
    benchmark::DoNotOptimize(l.data());
}
BENCHMARK(BM_MixIdle)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_SharedReverb(benchmark::State& state) {
    HallReverb reverb(48000);
    std::vector<float> in(block), l(block), r(block);
    std::int64_t n = 0;
    timeCycles(
        state, [&] { reverb.process(in.data(), l.data(), r.data(), block); },
        [&] {
            for (auto& x : in) {
                x = 0.1f * std::sin(0.05f * static_cast<float>(n++));
            }
        });
    benchmark::DoNotOptimize(l.data());
}
BENCHMARK(BM_SharedReverb)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_SixSeparateReverbs(benchmark::State& state) {
    std::vector<std::unique_ptr<HallReverb>> reverbs;
    for (int i = 0; i < 6; ++i) {
        reverbs.push_back(std::make_unique<HallReverb>(48000));
    }
    std::vector<float> in(block), l(block), r(block);
    std::int64_t n = 0;
    timeCycles(
        state,
        [&] {
            for (auto& reverb : reverbs) {
                reverb->process(in.data(), l.data(), r.data(), block);
            }
        },
        [&] {
            for (auto& x : in) {
                x = 0.1f * std::sin(0.05f * static_cast<float>(n++));
            }
        });
    benchmark::DoNotOptimize(l.data());
}
BENCHMARK(BM_SixSeparateReverbs)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
