// Cost of the voice chain per sample on 64-sample blocks, the audio thread's
// default block. Run:
//   build/bench/VoiceChainBench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// The time_per_sample counter is the figure to watch (budget: 100 ns).

#include "dsp/ChainParams.h"
#include "dsp/VoiceChain.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

constexpr double kRate = 48000.0;
constexpr std::int64_t kBlock = 64;
constexpr double kTwoPi = 6.283185307179586;

// Ten seconds of something like singing: a gliding fundamental with vibrato
// and falling harmonics, shaped into syllables with short pauses between
// phrases, over a little breath noise and a low rumble, so that the low cut,
// the gate (opening, holding and closing) and the auto-level all do work.
std::vector<float> voiceLike() {
    const std::int64_t n = static_cast<std::int64_t>(kRate) * 10;
    std::vector<float> out(static_cast<std::size_t>(n));
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    double phase = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double f0 = 180.0 + 60.0 * std::sin(kTwoPi * 0.13 * t) +
                          4.0 * std::sin(kTwoPi * 5.5 * t); // melody and vibrato
        phase += kTwoPi * f0 / kRate;
        double v = 0.0;
        for (int k = 1; k <= 8; ++k) {
            v += std::sin(phase * k) / k;
        }
        const double phrase = std::fmod(t, 2.5) < 2.0 ? 1.0 : 0.0; // 0.5 s pause per phrase
        const double syllable = 0.5 + 0.5 * std::sin(kTwoPi * 4.0 * t);
        const double loudness = 0.02 + 0.2 * (0.5 + 0.5 * std::sin(kTwoPi * 0.07 * t));
        v = loudness * phrase * syllable * v + 0.0005 * noise(rng) +
            0.01 * std::sin(kTwoPi * 40.0 * t);
        out[static_cast<std::size_t>(i)] = static_cast<float>(v);
    }
    return out;
}

// Times process on consecutive 64-sample blocks of `signal`, after running
// the chain over `prime` once.
void runBlocks(benchmark::State& state, const std::vector<float>& signal,
               const std::vector<float>& prime = {}) {
    ChainParams params;
    VoiceChain chain(params, kRate);
    std::vector<float> warm = prime;
    for (std::size_t at = 0; at + kBlock <= warm.size(); at += kBlock) {
        chain.process(warm.data() + at, kBlock);
    }
    const auto total = static_cast<std::int64_t>(signal.size());
    float block[kBlock];
    std::int64_t at = 0;
    for (auto _ : state) {
        std::copy_n(signal.data() + at, kBlock, block);
        chain.process(block, kBlock);
        benchmark::DoNotOptimize(block);
        at += kBlock;
        if (at + kBlock > total) {
            at = 0;
        }
    }
    const auto samples = state.iterations() * kBlock;
    state.SetItemsProcessed(samples);
    // Seconds per sample, shown with an SI prefix (e.g. "33.2ns").
    state.counters["time_per_sample"] = benchmark::Counter(
        static_cast<double>(samples), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_VoiceChainVoice(benchmark::State& state) {
    static const std::vector<float> signal = voiceLike();
    runBlocks(state, signal);
}

// Digital silence after singing, as between songs. The decaying filter
// state, envelopes and gate gain end up on small subnormal values that the
// one-pole updates no longer change, so this measures arithmetic on
// subnormals (slow on many processors unless the thread flushes them).
void BM_VoiceChainSilenceAfterVoice(benchmark::State& state) {
    static const std::vector<float> voice = voiceLike();
    static const std::vector<float> signal(static_cast<std::size_t>(kRate) * 10, 0.0f);
    std::vector<float> prime(voice.begin(), voice.begin() + static_cast<std::ptrdiff_t>(kRate) * 2);
    prime.insert(prime.end(), signal.begin(), signal.end());
    runBlocks(state, signal, prime);
}

// Digital silence on a fresh chain, whose state is exactly zero.
void BM_VoiceChainSilenceFresh(benchmark::State& state) {
    static const std::vector<float> signal(static_cast<std::size_t>(kRate) * 10, 0.0f);
    runBlocks(state, signal);
}

BENCHMARK(BM_VoiceChainVoice);
BENCHMARK(BM_VoiceChainSilenceAfterVoice);
BENCHMARK(BM_VoiceChainSilenceFresh);

} // namespace

BENCHMARK_MAIN();
