// The loop's delay from a voice chain's output back to its input, by the
// whitened cross-correlation: measured in a simulated room (the chain's
// output back to its input after a delay, +10 dB at 2.5 kHz, Q 4) below
// instability, and no loop reported without a room, case by case.
#include "dsp/HowlLoopDelay.h"

#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "dsp/Biquad.h"
#include "dsp/ChainParams.h"
#include "dsp/VoiceChain.h"
#include "phone/Source.h"

namespace {

constexpr double kRate = 48000.0;
constexpr std::int64_t kBlock = 64;
constexpr float kChainGainDb = 17.95f; // make-up plus volume for a quiet voice

struct Case {
    const char* name;
    std::function<std::function<float()>()> source;
    std::size_t delay = 0; // samples; 0: no room
    float pastDb = 0.0f;   // loop gain at the resonance over 0 dB
    bool reported = true;  // with a room: a loop reported (else its peak only)
};

struct Outcome {
    std::int64_t estimates = 0; // in the last two seconds
    std::int64_t reported = 0;  // of them, those that reported a loop
    std::int64_t wrong = 0;     // reported at another delay than the room's
    std::int64_t atDelay = 0;   // whose peak stood at the room's delay
};

// Four seconds through the chain (the switch off) in the room; the
// estimates of the last two seconds.
Outcome run(const Case& c) {
    ChainParams params;
    VoiceChain chain(params, kRate);
    HowlLoopDelay delay(kRate);
    Biquad resonance;
    resonance.setPeaking(2500.0f, static_cast<float>(kRate), 4.0f, 10.0f);
    const float gain = std::pow(10.0f, (c.pastDb - kChainGainDb - 10.0f) / 20.0f);
    std::vector<float> line(std::max<std::size_t>(c.delay, 1), 0.0f), block(kBlock), in(kBlock);
    std::size_t at = 0;
    std::function<float()> next = c.source();
    Outcome o;
    const auto total = static_cast<std::int64_t>(4.0 * kRate);
    for (std::int64_t t = 0; t < total; t += kBlock) {
        for (std::size_t i = 0; i < kBlock; ++i) {
            const float back = resonance.step(line[(at + i) % line.size()]);
            block[i] = next() + (c.delay > 0 ? gain * back : 0.0f);
            in[i] = block[i];
        }
        chain.process(block.data(), kBlock);
        for (std::size_t i = 0; i < kBlock; ++i) {
            line[(at + i) % line.size()] = block[i];
            if (delay.add(in[i], block[i]) && t >= static_cast<std::int64_t>(2.0 * kRate)) {
                const auto ms = static_cast<std::int64_t>(0.001 * kRate);
                ++o.estimates;
                o.atDelay +=
                    std::llabs(delay.peakSamples() - static_cast<std::int64_t>(c.delay)) <= ms;
                if (delay.loopSamples() > 0) {
                    ++o.reported;
                    const auto off =
                        std::llabs(delay.loopSamples() - static_cast<std::int64_t>(c.delay));
                    o.wrong += off > static_cast<std::int64_t>(0.001 * kRate) ? 1 : 0;
                }
            }
        }
        at = (at + kBlock) % line.size();
    }
    return o;
}

std::function<float()> phrase() {
    auto s = std::make_shared<Source>(Source::phrase(0.02, kRate));
    return [s] {
        float x = 0.0f;
        s->fill(&x, 1);
        return x;
    };
}

TEST(HowlLoopDelayTest, MeasuresTheRoomsLoopAndNoneWithoutOne) {
    const Case cases[] = {
        {"silence", [] { return std::function<float()>([] { return 0.0f; }); }},
        {"white noise",
         [] {
             return std::function<float()>(
                 [rng = std::mt19937(7),
                  d = std::normal_distribution<float>(0.0f, 0.05f)]() mutable { return d(rng); });
         }},
        {"steady tone",
         [] {
             return std::function<float()>([t = std::int64_t{0}]() mutable {
                 return static_cast<float>(
                     0.3 * std::sin(2.0 * M_PI * 2500.0 * static_cast<double>(t++) / kRate));
             });
         }},
        {"the phrase", phrase},
        {"the phrase, a loop of 30 ms at instability", phrase, 1440},
        {"the phrase, a loop of 45 ms at instability", phrase, 2160},
        // A howl held by the limiter fills the input with a few loop
        // modes, and the peak stands low; it stands at the loop's delay.
        {"the phrase, a loop of 30 ms 3 dB past", phrase, 1440, 3.0f, false},
        {"the phrase, a loop of 25 ms 8 dB past", phrase, 1200, 8.0f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = run(c);
        ASSERT_GT(o.estimates, 0);
        if (c.delay == 0) {
            EXPECT_EQ(o.reported, 0);
        } else {
            // Most estimates once the loop has been there for two seconds
            // (not while the chain's gate is shut in the phrase's pauses),
            // and never at another delay.
            EXPECT_GE(2 * (c.reported ? o.reported : o.atDelay), o.estimates);
            EXPECT_EQ(o.wrong, 0);
        }
    }
}

} // namespace
