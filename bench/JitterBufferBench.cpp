// Cost of the jitter buffer's two real-time paths: the receiver's write of
// one 240-sample packet (5 ms at 48 kHz) and the audio thread's read of one
// 64-frame block. Both must stay far below their periods (5 ms, 1.33 ms).
#include "net/JitterBuffer.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr double rate = 48000.0;
constexpr std::int64_t packet = 240;
constexpr std::int64_t block = 64;

std::vector<float> tone(std::int64_t count) {
    std::vector<float> v(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < v.size(); ++i) {
        v[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
    }
    return v;
}

// In-order packets with jittered arrival times, so that the histogram
// update and, every 16th packet, the percentile pass are exercised.
void writePacket(benchmark::State& state) {
    JitterBuffer jb(rate, 0.0, 25.0);
    const std::vector<float> samples = tone(packet);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> jitter(0.0, 0.004);
    std::vector<double> extra(4096);
    for (double& e : extra) {
        e = jitter(rng);
    }
    std::int64_t position = 0;
    std::size_t n = 0;
    for (auto _ : state) {
        const double arrival =
            static_cast<double>(position + packet) / rate + 0.003 + extra[n++ & 4095];
        jb.write(static_cast<std::uint32_t>(position), samples.data(), packet, arrival);
        position += packet;
    }
    benchmark::DoNotOptimize(jb.targetSamples());
}
BENCHMARK(writePacket)->Repetitions(10)->ReportAggregatesOnly(true);

// Every packet jumps two seconds ahead, so every one starts a new stream:
// it must cost about what an ordinary packet costs.
void writeNewStream(benchmark::State& state) {
    JitterBuffer jb(rate, 0.0, 25.0);
    const std::vector<float> samples = tone(packet);
    std::int64_t position = 0;
    double arrival = 0.0;
    for (auto _ : state) {
        jb.write(static_cast<std::uint32_t>(position), samples.data(), packet, arrival);
        position += 2 * static_cast<std::int64_t>(rate);
        arrival += 0.005;
    }
    benchmark::DoNotOptimize(jb.generation());
}
BENCHMARK(writeNewStream)->Repetitions(10)->ReportAggregatesOnly(true);

// A playing buffer read in steady state. Each iteration first writes the
// block that the read will consume, outside the measured time.
void readBlock(benchmark::State& state) {
    JitterBuffer jb(rate, 0.0, 25.0);
    const std::vector<float> samples = tone(block);
    std::vector<float> out(block);
    std::int64_t position = 0;
    auto feed = [&] {
        jb.write(static_cast<std::uint32_t>(position), samples.data(), block,
                 static_cast<double>(position + block) / rate + 0.003);
        position += block;
    };
    while (position < jb.targetSamples() + 2 * block) {
        feed();
    }
    for (auto _ : state) {
        feed();
        const auto start = std::chrono::steady_clock::now();
        jb.read(out.data(), block, 1.0f);
        const auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(out.data());
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    if (jb.underruns.load() != 0) {
        state.SkipWithError("the buffer ran dry");
    }
}
BENCHMARK(readBlock)->UseManualTime()->Repetitions(10)->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
