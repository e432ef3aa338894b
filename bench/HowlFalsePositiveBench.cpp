// Feedback notches placed where there is no feedback: ten minutes of voice
// (the voice-like phrase alternating with held sung vowels on many pitches,
// with and without vibrato, swelling in) through a voice chain with the
// howl suppressor on, in 64-frame blocks. Reports notches_per_min (the
// target is 0) and the gain steps; the time is that of the whole run.
//
// Then the same on sung material from outside the project
// (support/SungTakes.h: the GM soundfont's choir voices rendered by
// fluidsynth, Debian's sampled choirs, a synthetic voice with moving
// formants), the part the detector was tuned on and the part only measured
// on apart: each take once through a fresh chain, and six singers at once
// looping the part's takes for ten minutes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dsp/ChainParams.h"
#include "dsp/VoiceChain.h"
#include "phone/Source.h"
#include "support/SungTakes.h"
#include "support/Voice.h"

namespace {

constexpr double kRate = 48000.0;

void BM_TenMinutesOfVoice(benchmark::State& state) {
    struct Vowel {
        double f1, f2;
    };
    const Vowel vowels[] = {{700, 1200}, {500, 1700}, {300, 2300}, {500, 900}, {300, 800}};
    const double notes[] = {131, 165, 196, 220, 262, 330, 392, 440, 523, 659, 784};
    const double depths[] = {0.5, 0.0, 0.3, 0.8};
    const double swells[] = {0.05, 0.3, 1.0, 2.0};
    const std::int64_t minutes = 10;
    const auto total = static_cast<std::int64_t>(static_cast<double>(minutes) * 60.0 * kRate);
    std::int64_t notches = 0, steps = 0;
    for (auto _ : state) {
        ChainParams params;
        params.stopHowl.set(1.0f);
        VoiceChain chain(params, kRate);
        Source phrase = Source::phrase(0.25, kRate);
        std::vector<float> block(64);
        std::unique_ptr<testsupport::Vowel> vowel;
        std::int64_t part = 0, partEnd = 0;
        bool singing = false;
        notches = steps = 0;
        for (std::int64_t t = 0; t < total; t += 64) {
            if (t >= partEnd) {
                // 6.4 s of phrase, then a 4 s vowel, and so on.
                singing = part % 2 == 1;
                const auto k = static_cast<std::size_t>(part / 2);
                if (singing)
                    vowel = std::make_unique<testsupport::Vowel>(
                        notes[k % 11], 0.25, kRate, vowels[k % 5].f1, vowels[k % 5].f2,
                        depths[k % 4], swells[(k / 4) % 4]);
                partEnd = t + static_cast<std::int64_t>((singing ? 4.0 : 6.4) * kRate);
                ++part;
            }
            if (singing) {
                for (float& x : block)
                    x = vowel->next();
            } else {
                phrase.fill(block.data(), 64);
            }
            chain.process(block.data(), 64);
            HowlSuppressor::Event e;
            while (chain.howl.takeEvent(e))
                (e.kind == HowlSuppressor::Event::Kind::notched ? notches : steps) += 1;
        }
    }
    state.counters["notches_per_min"] = static_cast<double>(notches) / static_cast<double>(minutes);
    state.counters["gain_steps"] = static_cast<double>(steps);
}
BENCHMARK(BM_TenMinutesOfVoice)->Iterations(1)->Unit(benchmark::kSecond);

const std::vector<testsupport::SungTake>& sungTakes() {
    static const std::vector<testsupport::SungTake> takes = [] {
        std::string error;
        auto t = testsupport::sungTakes(kRate, error);
        if (t.empty())
            std::printf("sung material: %s\n", error.c_str());
        return t;
    }();
    return takes;
}

// Counts a chain's new notches; prints each (take, time, frequency).
std::int64_t countNotches(VoiceChain& chain, const std::string& take, double seconds) {
    std::int64_t n = 0;
    HowlSuppressor::Event e;
    while (chain.howl.takeEvent(e)) {
        if (e.kind != HowlSuppressor::Event::Kind::notched)
            continue;
        ++n;
        if (std::getenv("HOWL_BENCH_VERBOSE") != nullptr)
            std::printf("  %s at %.1f s: notch at %.0f Hz, its trial's answer after %.0f ms\n",
                        take.c_str(), seconds, static_cast<double>(e.hz),
                        static_cast<double>(chain.howl.loopMs.get()));
    }
    return n;
}

// Each take of the part (range(0): 1 tuned, 0 measured) once through a
// fresh chain at the default settings with the switch on.
void BM_SungTakesOnce(benchmark::State& state) {
    const bool tuned = state.range(0) != 0;
    std::int64_t notches = 0, samples = 0;
    for (auto _ : state) {
        notches = samples = 0;
        for (const auto& take : sungTakes()) {
            if (take.tuned != tuned)
                continue;
            ChainParams params;
            params.stopHowl.set(1.0f);
            VoiceChain chain(params, kRate);
            std::vector<float> block(64);
            std::int64_t mine = 0;
            for (std::size_t t = 0; t + 64 <= take.samples.size(); t += 64) {
                std::copy(take.samples.begin() + static_cast<std::ptrdiff_t>(t),
                          take.samples.begin() + static_cast<std::ptrdiff_t>(t + 64),
                          block.begin());
                chain.process(block.data(), 64);
                mine += countNotches(chain, take.name, static_cast<double>(t) / kRate);
            }
            notches += mine;
            samples += static_cast<std::int64_t>(take.samples.size());
            state.counters["n_" + take.name] = static_cast<double>(mine);
        }
    }
    const double minutes = static_cast<double>(samples) / kRate / 60.0;
    state.counters["minutes"] = minutes;
    state.counters["notches"] = static_cast<double>(notches);
    state.counters["notches_per_min"] =
        minutes > 0.0 ? static_cast<double>(notches) / minutes : 0.0;
}
BENCHMARK(BM_SungTakesOnce)
    ->ArgName("tuned")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// Six singers at once, each looping one of the part's takes (starting at
// different points), for range(1) minutes; notches per singer per minute.
void BM_SixSingersLooping(benchmark::State& state) {
    const bool tuned = state.range(0) != 0;
    const std::int64_t minutes = state.range(1);
    std::vector<const testsupport::SungTake*> part;
    for (const auto& take : sungTakes())
        if (take.tuned == tuned && take.samples.size() > 64)
            part.push_back(&take);
    std::int64_t notches = 0;
    for (auto _ : state) {
        notches = 0;
        if (part.empty())
            break;
        std::vector<ChainParams> params(6);
        std::vector<std::unique_ptr<VoiceChain>> chains;
        std::vector<std::size_t> pos(6);
        for (std::size_t s = 0; s < 6; ++s) {
            params[s].stopHowl.set(1.0f);
            chains.push_back(std::make_unique<VoiceChain>(params[s], kRate));
            chains[s]->howl.offsetHop(static_cast<std::int64_t>(s) * 64);
            pos[s] = (s * 7 * 48000 + s * 1234) % part[s % part.size()]->samples.size();
        }
        std::vector<float> block(64);
        const auto total = static_cast<std::int64_t>(static_cast<double>(minutes) * 60.0 * kRate);
        for (std::int64_t t = 0; t < total; t += 64) {
            for (std::size_t s = 0; s < 6; ++s) {
                const auto& x = part[s % part.size()]->samples;
                for (float& v : block) {
                    v = x[pos[s]];
                    pos[s] = (pos[s] + 1) % x.size();
                }
                chains[s]->process(block.data(), 64);
                notches += countNotches(*chains[s], part[s % part.size()]->name,
                                        static_cast<double>(t) / kRate);
            }
        }
    }
    state.counters["notches"] = static_cast<double>(notches);
    state.counters["notches_per_singer_min"] =
        static_cast<double>(notches) / 6.0 / static_cast<double>(minutes);
}
BENCHMARK(BM_SixSingersLooping)
    ->ArgNames({"tuned", "minutes"})
    ->Args({1, 10})
    ->Args({0, 10})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// Writes the part's six looped takes, each from the point where
// BM_SixSingersLooping starts it, as raw float32 mono at 48 kHz for the
// phone simulator's --file (bench/HowlLinkBench.sh streams them):
// DIR/tuned-1.f32 .. DIR/tuned-6.f32 and DIR/measured-1.f32 ..
// DIR/measured-6.f32. Returns false when the material or a file failed.
bool writeLoopedTakes(const std::string& dir) {
    for (const bool tuned : {true, false}) {
        std::vector<const testsupport::SungTake*> part;
        for (const auto& take : sungTakes())
            if (take.tuned == tuned && take.samples.size() > 64)
                part.push_back(&take);
        if (part.empty())
            return false;
        for (std::size_t s = 0; s < 6; ++s) {
            const auto& x = part[s % part.size()]->samples;
            const std::size_t from = (s * 7 * 48000 + s * 1234) % x.size();
            const std::string path =
                dir + "/" + (tuned ? "tuned-" : "measured-") + std::to_string(s + 1) + ".f32";
            std::FILE* f = std::fopen(path.c_str(), "wb");
            if (f == nullptr)
                return false;
            const bool ok = std::fwrite(x.data() + from, sizeof(float), x.size() - from, f) ==
                                x.size() - from &&
                            std::fwrite(x.data(), sizeof(float), from, f) == from;
            if (std::fclose(f) != 0 || !ok)
                return false;
            std::printf("%s %s\n", path.c_str(), part[s % part.size()]->name.c_str());
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--write-takes")
        return writeLoopedTakes(argv[2]) ? 0 : 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
