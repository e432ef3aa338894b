// Cost of the concealment on the audio thread, per 64-frame block: passing
// a block without holes on, and a block that starts a hole (the analysis of
// the history and the first 64 concealed samples) on a sung vowel, where it
// repeats the pitch period, and on noise, where it fits a prediction
// filter. Read the _median rows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

#include "ConcealmentReplay.h"
#include "audio/Concealment.h"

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

} // namespace

BENCHMARK_MAIN();
