// Feedback notches placed where there is no feedback: ten minutes of voice
// (the voice-like phrase alternating with held sung vowels on many pitches,
// with and without vibrato, swelling in) through a voice chain with the
// howl suppressor on, in 64-frame blocks. Reports notches_per_min (the
// target is 0) and the gain steps; the time is that of the whole run.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "dsp/ChainParams.h"
#include "dsp/VoiceChain.h"
#include "phone/Source.h"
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

} // namespace

BENCHMARK_MAIN();
