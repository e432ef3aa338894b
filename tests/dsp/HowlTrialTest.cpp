// The suppressor's trial cuts, case by case, in a simulated room (the chain's
// output back to its input through 30 ms, +10 dB at 2.5 kHz, Q 4): what is
// feedback is notched for good, what is not is cut for less than 100 ms at
// most and never reported.
#include "dsp/HowlSuppressor.h"

#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "dsp/Biquad.h"
#include "dsp/ChainParams.h"
#include "dsp/VoiceChain.h"
#include "phone/Source.h"
#include "support/SungTakes.h"
#include "support/Voice.h"

namespace {

constexpr double kRate = 48000.0;
constexpr std::int64_t kBlock = 64;
constexpr float kChainGainDb = 17.95f; // make-up plus volume for a quiet voice

struct Case {
    const char* name;
    std::function<std::function<float()>()> source; // makes a fresh source
    bool loop = false;                              // the room closed from closeAt on
    float pastDb = 0.0f;                            // loop gain at the resonance over 0 dB
    double closeAt = 1.0;                           // seconds
    double seconds = 6.0;
    bool feedback = false; // a notch expected
    double onAt = 0.0;     // the switch goes on then (seconds)
};

struct Outcome {
    int notches = 0;
    double firstNotch = -1.0; // seconds
    double longestCutMs = 0.0;
};

Outcome run(const Case& c) {
    ChainParams params;
    params.stopHowl.set(c.onAt > 0.0 ? 0.0f : 1.0f);
    VoiceChain chain(params, kRate);
    Biquad resonance;
    resonance.setPeaking(2500.0f, static_cast<float>(kRate), 4.0f, 10.0f);
    const float gain = std::pow(10.0f, (c.pastDb - kChainGainDb - 10.0f) / 20.0f);
    std::vector<float> line(1440, 0.0f), block(kBlock);
    std::size_t at = 0;
    std::function<float()> next = c.source();
    Outcome o;
    std::int64_t cutSamples = 0;
    const auto total = static_cast<std::int64_t>(c.seconds * kRate);
    for (std::int64_t t = 0; t < total; t += kBlock) {
        const bool closed = c.loop && t >= static_cast<std::int64_t>(c.closeAt * kRate);
        if (c.onAt > 0.0 && t == static_cast<std::int64_t>(c.onAt * kRate) / kBlock * kBlock)
            params.stopHowl.set(1.0f);
        for (std::int64_t i = 0; i < kBlock; ++i) {
            const float back =
                resonance.step(line[(at + static_cast<std::size_t>(i)) % line.size()]);
            block[static_cast<std::size_t>(i)] = next() + (closed ? gain * back : 0.0f);
        }
        chain.process(block.data(), kBlock);
        for (std::int64_t i = 0; i < kBlock; ++i)
            line[(at + static_cast<std::size_t>(i)) % line.size()] =
                block[static_cast<std::size_t>(i)];
        at = (at + kBlock) % line.size();
        HowlSuppressor::Event e;
        while (chain.howl.takeEvent(e))
            if (e.kind == HowlSuppressor::Event::Kind::notched && ++o.notches == 1)
                o.firstNotch = static_cast<double>(t) / kRate;
        bool cut = false;
        for (const Param& db : chain.howl.notchDb)
            cut = cut || db.get() < 0.0f;
        // Cuts of no notch yet reported are trials.
        cutSamples = cut && o.notches == 0 ? cutSamples + kBlock : 0;
        o.longestCutMs = std::max(o.longestCutMs, static_cast<double>(cutSamples) * 1000.0 / kRate);
    }
    return o;
}

std::function<float()> tone(double hz, double amplitude) {
    return [hz, amplitude, t = std::int64_t{0}]() mutable {
        return static_cast<float>(amplitude *
                                  std::sin(2.0 * M_PI * hz * static_cast<double>(t++) / kRate));
    };
}

std::function<float()> samples(std::vector<float> x) {
    return
        [x = std::move(x), i = std::size_t{0}]() mutable { return i < x.size() ? x[i++] : 0.0f; };
}

std::function<float()> phrase(double amplitude) {
    auto s = std::make_shared<Source>(Source::phrase(amplitude, kRate));
    return [s] {
        float x = 0.0f;
        s->fill(&x, 1);
        return x;
    };
}

std::function<float()> vowel(double f0, double depth, double swell) {
    auto v = std::make_shared<testsupport::Vowel>(f0, 0.25, kRate, 700.0, 1200.0, depth, swell);
    return [v] { return v->next(); };
}

TEST(HowlTrialTest, FeedbackIsNotchedAndNothingElseIs) {
    const Case cases[] = {
        {"silence", [] { return std::function<float()>([] { return 0.0f; }); }},
        {"white noise",
         [] {
             return std::function<float()>(
                 [rng = std::mt19937(7),
                  d = std::normal_distribution<float>(0.0f, 0.05f)]() mutable { return d(rng); });
         }},
        {"steady tone, no loop", [] { return tone(2500.0, 0.3); }},
        {"steady low tone, no loop", [] { return tone(440.0, 0.3); }},
        {"held vowel swelling over 1 s", [] { return vowel(220.0, 0.3, 1.0); }},
        {"held vowel without vibrato", [] { return vowel(330.0, 0.0, 0.05); }},
        {"synthetic voice, low",
         [] { return samples(testsupport::syntheticVoice(kRate, 8.0, 110.0, 1.0, 11)); }},
        {"synthetic voice, high",
         [] { return samples(testsupport::syntheticVoice(kRate, 8.0, 220.0, 1.17, 12)); }},
        {"growing howl under a quiet phrase", [] { return phrase(0.02); }, true, 3.0, 1.0, 4.0,
         true},
        {"saturated howl, the loop closed from the start", [] { return phrase(0.02); }, true, 8.0,
         0.0, 4.0, true},
        // A phone unmuted beside a loud speaker: the room howls, held by the
        // auto-level and the limiter, before the switch goes on.
        {"steady howl when the switch goes on", [] { return phrase(0.02); }, true, 5.0, 0.0, 5.0,
         true, 2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = run(c);
        if (c.feedback) {
            EXPECT_GE(o.notches, 1);
            // The howl is loud within a few hundred ms of the loop closing;
            // the notch comes well within a second of it.
            EXPECT_LE(o.firstNotch - std::max(c.closeAt, c.onAt), 1.0);
        } else {
            EXPECT_EQ(o.notches, 0);
            EXPECT_LT(o.longestCutMs, 100.0);
        }
    }
}

} // namespace
