// Cost of the concealment on the audio thread, per 64-frame block: passing
// a block without holes on, and a block that starts a hole (the analysis of
// the history and the first 64 concealed samples) on a sung vowel, where it
// repeats the pitch period, and on noise, where it fits a prediction
// filter; and a block that starts a lost packet on the vowel while the
// buffer already holds what follows it, read through the jitter buffer, so
// that the concealment also prepares the hole's end. Read the _median rows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

#include "ConcealmentReplay.h"
#include "audio/Concealment.h"
#include "net/JitterBuffer.h"

namespace {

constexpr std::int64_t block = 64;

// One block after `history` samples of x; every sample missing or none.
void run(benchmark::State& state, const std::vector<float>& x, bool hole) {
    const std::vector<float> missing(block, hole ? 1.0f : 0.0f);
    const std::vector<float> clean(block, 0.0f);
    std::vector<float> out(block);
    Concealment c(48000.0, block);
    const std::int64_t history = 9600;
    for (auto _ : state) {
        c.forget();
        for (std::int64_t i = 0; i < history; i += block) {
            std::copy(x.begin() + i, x.begin() + i + block, out.begin());
            c.process(out.data(), clean.data(), block);
        }
        std::copy(x.begin() + history, x.begin() + history + block, out.begin());
        const auto t0 = std::chrono::steady_clock::now();
        c.process(out.data(), missing.data(), block);
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(out.data());
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
}

void BM_PassBlockOn(benchmark::State& state) {
    run(state, concealreplay::sungVowel(0.5), false);
}
BENCHMARK(BM_PassBlockOn)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);

void BM_HoleStartsOnVowel(benchmark::State& state) {
    run(state, concealreplay::sungVowel(0.5), true);
}
BENCHMARK(BM_HoleStartsOnVowel)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);

void BM_HoleStartsOnNoise(benchmark::State& state) {
    std::vector<float> x(24000);
    std::mt19937 random(3);
    std::normal_distribution<float> gauss(0.0f, 0.05f);
    for (float& v : x) {
        v = gauss(random);
    }
    run(state, x, true);
}
BENCHMARK(BM_HoleStartsOnNoise)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);

// A vowel through a 25 ms buffer that lacks the packet at 0.2 s: the read
// of the block that starts it is timed.
void BM_HoleWithKnownEndStartsOnVowel(benchmark::State& state) {
    const std::vector<float> x = concealreplay::sungVowel(0.5);
    const std::int64_t lost = 9600; // a multiple of the block and of the packet
    const std::int64_t packet = 240;
    std::vector<float> out(block);
    Concealment c(48000.0, block);
    for (auto _ : state) {
        JitterBuffer jb(48000.0, 25.0, 25.0);
        c.forget();
        std::int64_t next = 0;
        const auto feed = [&] {
            while (next < jb.readPosition() + jb.targetSamples() + block) {
                if (next != lost) {
                    jb.write(static_cast<std::uint32_t>(next), x.data() + next, packet, 0.0);
                }
                next += packet;
            }
        };
        while (jb.readPosition() < lost) {
            feed();
            c.read(jb, out.data(), block);
        }
        feed();
        const auto t0 = std::chrono::steady_clock::now();
        c.read(jb, out.data(), block);
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(out.data());
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
}
BENCHMARK(BM_HoleWithKnownEndStartsOnVowel)
    ->UseManualTime()
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
