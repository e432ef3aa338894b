#include "dsp/VoiceChain.h"
#include "dsp/Biquad.h"
#include "dsp/ChainParams.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr double kRate = 48000.0;
constexpr double kTwoPi = 6.283185307179586;

// n samples of a sine of the given frequency and peak, continuing from
// sample index `start` so that consecutive calls join without a jump.
std::vector<float> tone(std::int64_t n, double freq, double amp, std::int64_t start = 0) {
    std::vector<float> out(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        out[static_cast<std::size_t>(i)] = static_cast<float>(
            amp * std::sin(kTwoPi * freq * static_cast<double>(start + i) / kRate));
    }
    return out;
}

std::vector<float> silence(std::int64_t n) {
    return std::vector<float>(static_cast<std::size_t>(n), 0.0f);
}

// Runs the chain over the signal in blocks of `block` samples, in place.
void run(VoiceChain& chain, std::vector<float>& signal, std::int64_t block = 64) {
    const auto total = static_cast<std::int64_t>(signal.size());
    for (std::int64_t at = 0; at < total; at += block) {
        chain.process(signal.data() + at, std::min(block, total - at));
    }
}

float peakOf(const std::vector<float>& v, std::size_t from = 0) {
    float m = 0.0f;
    for (std::size_t i = from; i < v.size(); ++i) {
        m = std::max(m, std::fabs(v[i]));
    }
    return m;
}

// Runs one sample as its own block and tells whether the gate's target was
// open for it (the chain sets gateOpen at the end of such a block).
bool stepGate(VoiceChain& chain, float& sample) {
    chain.gateOpen.store(false);
    chain.process(&sample, 1);
    return chain.gateOpen.load();
}

// Everything process may change, for before/after comparisons.
struct Snapshot {
    float z[4];
    float gEnv, gGain, pEnv, cEnv, lim, inPeak, outPeak;
    std::int64_t hold, above;
    bool gateOpen;

    explicit Snapshot(const VoiceChain& c)
        : z{c.hp1.z1, c.hp1.z2, c.hp2.z1, c.hp2.z2}, gEnv(c.gEnv), gGain(c.gGain), pEnv(c.pEnv),
          cEnv(c.cEnv), lim(c.lim), inPeak(c.inPeak.get()), outPeak(c.outPeak.get()), hold(c.hold),
          above(c.above), gateOpen(c.gateOpen.load()) {}

    bool operator==(const Snapshot&) const = default;
};

class VoiceChainTest : public ::testing::Test {
  protected:
    // Plain gain path: no low cut, gate forced open, auto-level neutral.
    void bypassDetectors() {
        p.lowCut.set(0.0f);
        p.gateOn.set(0.0f);
        p.level.set(0.0f);
        p.volumeDb.set(0.0f);
    }

    ChainParams p;
    VoiceChain chain{p, kRate};
};

TEST_F(VoiceChainTest, DerivedConstantsAt48kHz) {
    struct Case {
        const char* name;
        float value;
        float expected;
    };
    const Case cases[] = {
        {"gRms", chain.gRms, 0.99739921f},   {"pRel", chain.pRel, 0.99739921f},
        {"gOpen", chain.gOpen, 0.97938216f}, {"gClose", chain.gClose, 0.99965286f},
        {"cAtk", chain.cAtk, 0.99307960f},   {"cRel", chain.cRel, 0.99986112f},
        {"lRel", chain.lRel, 0.99973965f},
    };
    for (const Case& c : cases) {
        // Eight digits pin the single-precision value exactly.
        EXPECT_EQ(c.value, c.expected) << c.name;
    }
    EXPECT_EQ(chain.holdSamples, 5760);
    EXPECT_EQ(chain.confirmSamples, 288);
    EXPECT_EQ(chain.rate, 48000.0f);
}

TEST_F(VoiceChainTest, LowCutSectionsAt48kHz) {
    struct Case {
        const Biquad& f;
        float b0, b1, a1, a2;
    };
    const Case cases[] = {
        {chain.hp1, 0.98682f, -1.97364f, -1.97354f, 0.97374f},
        {chain.hp2, 0.99447f, -1.98894f, -1.98883f, 0.98904f},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(c.f.b0, c.b0, 5e-6);
        EXPECT_NEAR(c.f.b1, c.b1, 5e-6);
        EXPECT_EQ(c.f.b2, c.f.b0);
        EXPECT_NEAR(c.f.a1, c.a1, 5e-6);
        EXPECT_NEAR(c.f.a2, c.a2, 5e-6);
        EXPECT_EQ(c.f.z1, 0.0f);
        EXPECT_EQ(c.f.z2, 0.0f);
    }
}

TEST(BiquadTest, DefaultPassesTheSignalAndDesignKeepsTheState) {
    Biquad f;
    for (float x : {0.25f, -1.0f, 3.5f}) {
        EXPECT_EQ(f.step(x), x);
    }
    f.z1 = 0.125f;
    f.z2 = -0.5f;
    f.setHighPass(110.0f, 48000.0f, 0.5412f);
    EXPECT_EQ(f.z1, 0.125f);
    EXPECT_EQ(f.z2, -0.5f);
}

// The two sections together are a 4th-order Butterworth high-pass at 110 Hz.
TEST_F(VoiceChainTest, LowCutCascadeResponse) {
    struct Case {
        double freq, gain, tol;
    };
    const Case cases[] = {
        {110.0, std::sqrt(0.5), 0.005},                 // -3 dB at the cut-off
        {1000.0, 1.0, 0.001},                           // voice passes
        {27.5, 1.0 / std::sqrt(1.0 + 65536.0), 0.0001}, // two octaves down: -48 dB
    };
    for (const Case& c : cases) {
        Biquad f1 = chain.hp1;
        Biquad f2 = chain.hp2;
        const std::vector<float> in = tone(48000, c.freq, 1.0);
        float peak = 0.0f;
        for (std::size_t i = 0; i < in.size(); ++i) {
            const float y = f2.step(f1.step(in[i]));
            if (i >= 24000) { // after the transient
                peak = std::max(peak, std::fabs(y));
            }
        }
        EXPECT_NEAR(peak, c.gain, c.tol) << c.freq << " Hz";
    }
}

TEST_F(VoiceChainTest, SwitchesAreOnAboveOneHalf) {
    struct Case {
        Param ChainParams::*cell;
        float value;
        bool on;
    };
    const Case cases[] = {
        {&ChainParams::lowCut, 0.5f, false},
        {&ChainParams::lowCut, 0.51f, true},
        {&ChainParams::gateOn, 0.5f, false},
        {&ChainParams::gateOn, 0.51f, true},
    };
    for (const Case& c : cases) {
        ChainParams params;
        VoiceChain ch(params, kRate);
        (params.*c.cell).set(c.value);
        if (c.cell == &ChainParams::lowCut) {
            // The low cut leaves a trace in its state only when it runs.
            std::vector<float> sig = tone(64, 440.0, 0.5);
            ch.process(sig.data(), 64);
            EXPECT_EQ(ch.hp1.z1 != 0.0f, c.on) << "lowCut " << c.value;
        } else {
            // An off gate is open on every sample, even in silence.
            std::vector<float> sig = silence(64);
            ch.process(sig.data(), 64);
            EXPECT_EQ(ch.gateOpen.load(), !c.on) << "gateOn " << c.value;
        }
    }
}

struct ToneCase {
    double freq, amp;
    float gateDb, lowCut;
};

class GateOpening : public VoiceChainTest, public ::testing::WithParamInterface<ToneCase> {};

// A steady tone first settles the detectors under an unreachable threshold;
// once the threshold drops below it, every sample counts as voice above the
// threshold, and the gate opens on exactly the 288th of them.
TEST_P(GateOpening, OpensOnThe288thQualifyingSample) {
    const ToneCase& c = GetParam();
    p.lowCut.set(c.lowCut);
    p.gateDb.set(0.0f);
    std::vector<float> prime = tone(24000, c.freq, c.amp);
    run(chain, prime);
    ASSERT_FALSE(chain.gateOpen.load());
    ASSERT_EQ(peakOf(prime), 0.0f) << "a fresh gate starts closed";

    p.gateDb.set(c.gateDb);
    std::vector<float> sig = tone(400, c.freq, c.amp, 24000);
    for (std::int64_t i = 0; i < 400; ++i) {
        const bool open = stepGate(chain, sig[static_cast<std::size_t>(i)]);
        if (i < 287) {
            ASSERT_FALSE(open) << "sample " << i + 1;
            ASSERT_EQ(sig[static_cast<std::size_t>(i)], 0.0f) << "sample " << i + 1;
        } else {
            ASSERT_TRUE(open) << "sample " << i + 1;
        }
    }
    EXPECT_EQ(chain.hold, chain.holdSamples);
    EXPECT_GT(peakOf(sig, 300), 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Tones, GateOpening,
                         ::testing::Values(ToneCase{1000.0, 0.5, -50.0f, 1.0f},
                                           ToneCase{220.0, 0.01, -50.0f, 0.0f},
                                           ToneCase{3000.0, 0.2, -20.0f, 1.0f}));

// A lone full-scale click on silence has a peak far above 5.6 times its RMS,
// so the click is not let through; with the low cut off its decaying tail
// opens the gate about 26 ms later.
TEST_F(VoiceChainTest, LoneClickOnSilenceStaysMuted) {
    for (float lowCut : {0.0f, 1.0f}) {
        ChainParams params;
        params.lowCut.set(lowCut);
        VoiceChain ch(params, kRate);
        std::vector<float> before = silence(4800);
        run(ch, before);

        std::int64_t openedAt = -1;
        for (std::int64_t i = 0; i < 4800; ++i) {
            float x = i == 0 ? 1.0f : 0.0f;
            const bool open = stepGate(ch, x);
            if (i < 480) {
                // The click and the 10 ms after it come out silent.
                ASSERT_EQ(x, 0.0f) << "lowCut " << lowCut << " sample " << i;
            }
            if (open && openedAt < 0) {
                openedAt = i;
            }
        }
        if (lowCut == 0.0f) {
            EXPECT_GE(openedAt, 25 * 48);
            EXPECT_LE(openedAt, 27 * 48);
        }
    }
}

struct HoldCase {
    const char* name;
    bool byTone; // open it with a tone, or by switching the gate off
};

class GateHold : public VoiceChainTest, public ::testing::WithParamInterface<HoldCase> {};

// Once the level is below the threshold the gate stays open for exactly
// 120 ms, then its gain falls with the 60 ms constant.
TEST_P(GateHold, HoldsFor120msThenCloses) {
    p.lowCut.set(0.0f);
    if (GetParam().byTone) {
        std::vector<float> open = tone(9600, 1000.0, 0.1);
        run(chain, open);
    } else {
        p.gateOn.set(0.0f);
        std::vector<float> open = silence(9600);
        run(chain, open);
        p.gateOn.set(1.0f);
    }
    ASSERT_TRUE(chain.gateOpen.load());
    ASSERT_EQ(chain.hold, chain.holdSamples);

    // Silence: find the first sample that is below the threshold.
    std::int64_t n = 0;
    float x = 0.0f;
    while (chain.hold == chain.holdSamples) {
        x = 0.0f;
        ASSERT_TRUE(stepGate(chain, x));
        ASSERT_LT(++n, 48000) << "the RMS never fell below the threshold";
    }
    // That sample started the hold; 5759 more follow with the gate open.
    for (std::int64_t i = 1; i < chain.holdSamples; ++i) {
        x = 0.0f;
        ASSERT_TRUE(stepGate(chain, x)) << "hold sample " << i + 1;
    }
    EXPECT_EQ(chain.hold, 0);
    const float openGain = chain.gGain;
    EXPECT_GT(openGain, 0.99f);

    for (std::int64_t i = 0; i < 2880; ++i) {
        x = 0.0f;
        ASSERT_FALSE(stepGate(chain, x)) << "closing sample " << i + 1;
    }
    EXPECT_NEAR(chain.gGain / openGain, std::exp(-1.0), 1e-3); // 60 ms constant
}

INSTANTIATE_TEST_SUITE_P(Openings, GateHold,
                         ::testing::Values(HoldCase{"tone", true}, HoldCase{"gateOff", false}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(VoiceChainTest, GateOffOpensEveryBlockWithThe1msConstant) {
    p.gateOn.set(0.0f);
    std::vector<float> sig = silence(48);
    chain.process(sig.data(), 48);
    EXPECT_NEAR(chain.gGain, 1.0 - std::exp(-1.0), 1e-3);
    for (int block = 0; block < 10; ++block) {
        sig = silence(64);
        EXPECT_TRUE(stepGate(chain, sig[0]));
        EXPECT_EQ(chain.hold, chain.holdSamples);
    }
}

struct LevelCase {
    double amp;
    float level, volumeDb;
    double peak, tol;
};

class LevelAndLimiter : public VoiceChainTest, public ::testing::WithParamInterface<LevelCase> {};

// Steady 1 kHz tone with the gate forced open and no low cut.
TEST_P(LevelAndLimiter, SteadyTonePeak) {
    const LevelCase& c = GetParam();
    bypassDetectors();
    p.level.set(c.level);
    p.volumeDb.set(c.volumeDb);
    std::vector<float> sig = tone(48000, 1000.0, c.amp);
    run(chain, sig);
    EXPECT_NEAR(peakOf(sig, 24000), c.peak, c.tol);
    EXPECT_LE(peakOf(sig), c.peak + c.tol) << "onset";
}

// Make-up gain at level 0.6: G = 1 - 1/5.2, T = -29.6 dB.
const double kMakeUp06 = -0.5 * (1.0 - 1.0 / 5.2) * -29.6;

INSTANTIATE_TEST_SUITE_P(
    Cases, LevelAndLimiter,
    ::testing::Values(LevelCase{0.5, 0.0f, 0.0f, 0.5, 1e-4},      // neutral
                      LevelCase{0.5, 0.0f, -6.0206f, 0.25, 1e-4}, // volume alone
                      LevelCase{0.5, 0.0f, 6.0f, 0.891, 1e-4},    // just over the ceiling
                      // Far over it the limiter gain is small, and its release step (taken
                      // before the gain is applied) lets the tone overshoot by about 1 %.
                      LevelCase{0.9, 1.0f, 36.0f, 0.891, 0.015},
                      LevelCase{0.001, 0.6f, 6.0f, 0.001 * std::pow(10.0, (kMakeUp06 + 6.0) / 20.0),
                                2e-6}));

// A sample that would exceed the ceiling comes out exactly at it.
TEST_F(VoiceChainTest, SuddenPeakIsLimitedToTheCeiling) {
    struct Case {
        double quietAmp;
        float volumeDb, spike;
    };
    const Case cases[] = {{0.1, 0.0f, 0.99f}, {0.01, 20.0f, -0.5f}, {0.3, 0.0f, 4.0f}};
    for (const Case& c : cases) {
        ChainParams params;
        params.lowCut.set(0.0f);
        params.gateOn.set(0.0f);
        params.level.set(0.0f);
        params.volumeDb.set(c.volumeDb);
        VoiceChain ch(params, kRate);
        std::vector<float> sig = tone(4800, 1000.0, c.quietAmp);
        sig.back() = 0.0f;
        run(ch, sig);
        float x = c.spike;
        ch.process(&x, 1);
        EXPECT_NEAR(x, std::copysign(0.891f, c.spike), 1e-6f) << c.spike;
    }
}

// The auto-level curve on a steady DC level (gate forced open, no low cut),
// where the detector settles on the input level itself: red is the gain
// reduction in dB at `over` dB above the threshold T = -26 * level - 14.
TEST_F(VoiceChainTest, AutoLevelCurve) {
    struct Case {
        float level;
        double over, red;
    };
    const Case cases[] = {
        {1.0f, -6.0, 0.0},
        {1.0f, -3.0, 0.0}, // below the knee
        {1.0f, 0.0, 0.65625},
        {1.0f, 1.5, 1.4765625}, // inside it: G (over + 3)^2 / 12
        {1.0f, 3.0, 2.625},
        {1.0f, 12.0, 10.5},                   // above it: ratio 8
        {0.6f, 6.0, 6.0 * (1.0 - 1.0 / 5.2)}, // ratio 5.2
        {0.0f, 10.0, 0.0},                    // neutral
    };
    for (const Case& c : cases) {
        ChainParams params;
        params.lowCut.set(0.0f);
        params.gateOn.set(0.0f);
        params.level.set(c.level);
        params.volumeDb.set(0.0f);
        VoiceChain ch(params, kRate);
        const double T = -26.0 * c.level - 14.0;
        const double G = 1.0 - 1.0 / (7.0 * c.level + 1.0);
        const double inDb = T + c.over;
        std::vector<float> sig(48000, static_cast<float>(std::pow(10.0, inDb / 20.0)));
        run(ch, sig);
        const double outDb = 20.0 * std::log10(static_cast<double>(sig.back()));
        EXPECT_NEAR(outDb, inDb - 0.5 * G * T - c.red, 0.005)
            << "level " << c.level << " over " << c.over;
    }
}

TEST_F(VoiceChainTest, LoudRandomInputStaysWithinFullScale) {
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> loud(-20.0f, 20.0f);
    for (float level : {0.0f, 1.0f}) {
        p.level.set(level);
        p.volumeDb.set(36.0f);
        std::vector<float> sig(48000);
        for (float& x : sig) {
            x = loud(rng);
        }
        run(chain, sig);
        for (float o : sig) {
            ASSERT_TRUE(o >= -1.0f && o <= 1.0f) << o;
        }
    }
}

// NaN, infinity and absurd magnitudes from a phone are taken as silence: the
// chain goes on exactly as if zeros had arrived instead.
TEST_F(VoiceChainTest, NonAudioInputIsTakenAsSilence) {
    ChainParams cleanParams;
    VoiceChain clean(cleanParams, kRate);
    std::vector<float> dirty = tone(9600, 440.0, 0.3);
    std::vector<float> zeros = dirty;
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), 1.0e30f, -3.0e7f};
    for (std::size_t i = 0; i < std::size(bad); ++i) {
        dirty[1000 + 997 * i] = bad[i];
        zeros[1000 + 997 * i] = 0.0f;
    }
    run(chain, dirty);
    run(clean, zeros);
    for (std::size_t i = 0; i < dirty.size(); ++i) {
        ASSERT_EQ(dirty[i], zeros[i]) << "sample " << i;
    }
    EXPECT_EQ(chain.inPeak.get(), clean.inPeak.get());
}

// Cells outside any sensible range may be restored unchanged; the output
// still stays a number within full scale.
TEST_F(VoiceChainTest, AbsurdSettingsStillGiveOutputWithinFullScale) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        Param ChainParams::*cell;
        float value;
    };
    const Case cases[] = {{&ChainParams::volumeDb, nan},
                          {&ChainParams::volumeDb, 1.0e4f},
                          {&ChainParams::level, nan},
                          {&ChainParams::level, -1.0f / 7.0f},
                          {&ChainParams::gateDb, nan}};
    for (const Case& c : cases) {
        ChainParams params;
        params.gateOn.set(0.0f);
        (params.*c.cell).set(c.value);
        VoiceChain ch(params, kRate);
        std::vector<float> sig = tone(4800, 440.0, 0.5);
        run(ch, sig);
        for (float o : sig) {
            ASSERT_TRUE(o >= -1.0f && o <= 1.0f) << o;
        }
    }
}

TEST_F(VoiceChainTest, EmptyBlockChangesNothing) {
    p.gateOn.set(0.0f); // a non-empty block would set gateOpen
    std::vector<float> sig = tone(1000, 300.0, 0.4);
    run(chain, sig);
    chain.gateOpen.store(false);
    const Snapshot before(chain);
    float untouched = 0.5f;
    chain.process(&untouched, 0);
    chain.process(nullptr, 0);
    EXPECT_TRUE(Snapshot(chain) == before);
    EXPECT_EQ(untouched, 0.5f);
}

TEST_F(VoiceChainTest, LowCutOffFreezesTheFilterState) {
    std::vector<float> sig = tone(2000, 200.0, 0.5);
    run(chain, sig);
    const Biquad held1 = chain.hp1;
    const Biquad held2 = chain.hp2;
    ASSERT_NE(held1.z1, 0.0f);

    p.lowCut.set(0.0f);
    sig = tone(2000, 200.0, 0.5, 2000);
    run(chain, sig);
    EXPECT_EQ(chain.hp1.z1, held1.z1);
    EXPECT_EQ(chain.hp1.z2, held1.z2);
    EXPECT_EQ(chain.hp2.z1, held2.z1);
    EXPECT_EQ(chain.hp2.z2, held2.z2);

    // Back on, it resumes from the held state.
    p.lowCut.set(1.0f);
    Biquad ref1 = held1;
    Biquad ref2 = held2;
    float x = 0.3f;
    chain.process(&x, 1);
    ref2.step(ref1.step(0.3f));
    EXPECT_EQ(chain.hp1.z1, ref1.z1);
    EXPECT_EQ(chain.hp1.z2, ref1.z2);
    EXPECT_EQ(chain.hp2.z1, ref2.z1);
    EXPECT_EQ(chain.hp2.z2, ref2.z2);
}

// The chain holds the singer's own cells, so a set is heard from the next
// block on: two chains with the same history differ only by the new volume.
TEST_F(VoiceChainTest, SetIsHeardFromTheNextBlock) {
    bypassDetectors();
    ChainParams otherParams;
    otherParams.lowCut.set(0.0f);
    otherParams.gateOn.set(0.0f);
    otherParams.level.set(0.0f);
    otherParams.volumeDb.set(0.0f);
    VoiceChain other(otherParams, kRate);

    std::vector<float> a = tone(4800, 500.0, 0.5);
    std::vector<float> b = a;
    run(chain, a);
    run(other, b);
    ASSERT_EQ(a, b);

    p.volumeDb.set(-6.0206f);
    a = tone(64, 500.0, 0.5, 4800);
    b = a;
    chain.process(a.data(), 64);
    other.process(b.data(), 64);
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_NEAR(a[i], 0.5f * b[i], 1e-6f) << "sample " << i;
    }
}

TEST_F(VoiceChainTest, DigitalSilenceKeepsTheGainFinite) {
    p.lowCut.set(0.0f);
    p.gateOn.set(0.0f);
    std::vector<float> sig = silence(10 * 48000);
    run(chain, sig);
    EXPECT_EQ(peakOf(sig), 0.0f);
    EXPECT_TRUE(std::isfinite(chain.cEnv));
    EXPECT_TRUE(std::isfinite(chain.lim));

    // A quiet sample afterwards gets the make-up gain plus the volume.
    float x = 1.0e-4f;
    chain.process(&x, 1);
    const double gain = std::pow(10.0, (kMakeUp06 + 6.0) / 20.0);
    EXPECT_NEAR(x, 1.0e-4 * gain, 1e-4 * gain * 1e-4);
}

TEST_F(VoiceChainTest, MetersKeepTheLargestValueUntilReset) {
    bypassDetectors();
    std::vector<float> loud = tone(4800, 1000.0, 0.8);
    run(chain, loud);
    const float loudOut = chain.outPeak.get();
    EXPECT_NEAR(chain.inPeak.get(), 0.8f, 1e-4f);
    EXPECT_GT(loudOut, 0.7f);

    std::vector<float> quiet = tone(4800, 1000.0, 0.1, 4800);
    run(chain, quiet);
    EXPECT_NEAR(chain.inPeak.get(), 0.8f, 1e-4f);
    EXPECT_EQ(chain.outPeak.get(), loudOut);

    EXPECT_EQ(chain.outPeak.exchange(0.0f), loudOut);
    quiet = tone(4800, 1000.0, 0.1, 9600);
    run(chain, quiet);
    EXPECT_EQ(chain.outPeak.get(), peakOf(quiet));
}

} // namespace
