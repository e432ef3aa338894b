#include "audio/Concealment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "ConcealmentReplay.h"
#include "support/Signal.h"

namespace {

using namespace concealreplay;

enum class Kind { vowel, phrase, tone, noise, silence };

std::vector<float> make(Kind kind, double seconds) {
    const auto n = static_cast<std::size_t>(seconds * rate);
    std::vector<float> x(n, 0.0f);
    std::mt19937 random(7);
    std::normal_distribution<float> gauss(0.0f, 0.05f);
    switch (kind) {
    case Kind::vowel:
        // Without breath noise, which no concealment can predict and which
        // would hide the edges' clicks.
        return sungVowel(seconds, 0.0);
    case Kind::phrase:
        return phrase(seconds);
    case Kind::tone:
        for (std::size_t i = 0; i < n; ++i) {
            x[i] = 0.2f *
                   static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / rate));
        }
        break;
    case Kind::noise:
        for (float& v : x) {
            v = gauss(random);
        }
        break;
    case Kind::silence:
        break;
    }
    return x;
}

// Largest normalised autocorrelation of x[from, to) at lags from 1 ms to
// half its length: a repeated stretch of noise would show as a peak near 1.
double periodicity(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double best = 0.0;
    for (std::size_t lag = 48; 2 * lag <= to - from; ++lag) {
        double c = 0.0, a = 0.0, b = 0.0;
        for (std::size_t i = from + lag; i < to; ++i) {
            c += static_cast<double>(x[i]) * x[i - lag];
            a += static_cast<double>(x[i]) * x[i];
            b += static_cast<double>(x[i - lag]) * x[i - lag];
        }
        if (a > 0.0 && b > 0.0) {
            best = std::max(best, c / std::sqrt(a * b));
        }
    }
    return best;
}

struct HoleCase {
    Kind kind;
    int packets;     // lost in a row, from 3.28 s on (inside the phrase's first syllable)
    double minSnrDb; // segmental SNR over the hole, voiced sound only
};

class ConcealmentHoles : public ::testing::TestWithParam<HoleCase> {};

TEST_P(ConcealmentHoles, ContinuesTheSoundAndFadesWithoutClicks) {
    const HoleCase c = GetParam();
    const std::vector<float> signal = make(c.kind, 4.0);
    std::vector<bool> lost(signal.size() / packetFrames, false);
    const std::size_t first = 656;
    for (int k = 0; k < c.packets; ++k) {
        lost[first + static_cast<std::size_t>(k)] = true;
    }
    // An 80 ms buffer: every hole is known before the reader gets there.
    const std::vector<float> clean = play(signal, {}, false, 80.0);
    const std::vector<float> silent = play(signal, lost, false, 80.0);
    const std::vector<float> concealed = play(signal, lost, true, 80.0);
    const std::size_t from = first * packetFrames;
    const std::size_t to = from + static_cast<std::size_t>(c.packets) * packetFrames;
    // Never louder than what it continues: the 50 ms before the hole, and
    // the 15 ms after it, whose periods it repeats backward when the
    // buffer holds them.
    const auto at = [&](std::size_t i) { return clean.begin() + static_cast<long>(i); };
    const float loudest = std::max(testsupport::peak(std::vector<float>(at(from - 2400), at(from))),
                                   testsupport::peak(std::vector<float>(at(to), at(to + 720))));
    for (std::size_t i = from; i < to + 96; ++i) {
        ASSERT_LE(std::fabs(concealed[i]), loudest + 1e-6f) << i;
    }
    // Untouched outside the hole and its 2 ms crossfade.
    for (std::size_t i = 0; i < clean.size(); ++i) {
        if (i < from || i >= to + 96) {
            ASSERT_EQ(concealed[i], clean[i]) << i;
        }
    }

    const Quality q = measure(clean, concealed, lost);
    const Quality s = measure(clean, silent, lost);
    switch (c.kind) {
    case Kind::vowel:
    case Kind::phrase:
    case Kind::tone:
        if (c.packets <= 4) {
            EXPECT_GE(q.segmentalSnrDb, c.minSnrDb);
            // The edges click at least 6 dB less than silence does (20 dB
            // and more on average over many holes: bench/ConcealmentQuality).
            EXPECT_LT(q.edgeEnergy, s.edgeEnergy / 4.0)
                << 10.0 * std::log10(s.edgeEnergy / q.edgeEnergy) << " dB";
        } else {
            // 60 ms: faded to silence by the end of the hole, and no louder
            // than a tenth of the voice in its last 5 ms.
            EXPECT_LT(testsupport::rms(concealed, to - packetFrames, to),
                      0.1 * testsupport::rms(clean, to - packetFrames, to));
            EXPECT_LT(std::fabs(concealed[to - 1]), 1e-3f);
        }
        break;
    case Kind::noise: {
        // Its level in the first 10 ms, within 3 dB, and no tone in it.
        const std::size_t held = from + std::min<std::size_t>(to - from, 480);
        const double ratio =
            testsupport::rms(concealed, from, held) / testsupport::rms(clean, from, held);
        EXPECT_GT(ratio, 0.7);
        EXPECT_LT(ratio, 1.41);
        if (c.packets >= 4) {
            EXPECT_LT(periodicity(concealed, from, to), 0.3);
        }
        break;
    }
    case Kind::silence:
        for (std::size_t i = from; i < to + 96; ++i) {
            ASSERT_EQ(concealed[i], 0.0f) << i;
        }
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConcealmentHoles,
    ::testing::Values(HoleCase{Kind::vowel, 1, 15.0}, HoleCase{Kind::vowel, 2, 12.0},
                      HoleCase{Kind::vowel, 4, 6.0}, HoleCase{Kind::vowel, 12, 0.0},
                      HoleCase{Kind::phrase, 1, 10.0}, HoleCase{Kind::phrase, 2, 12.0},
                      HoleCase{Kind::phrase, 4, 6.0}, HoleCase{Kind::phrase, 12, 0.0},
                      HoleCase{Kind::tone, 1, 25.0}, HoleCase{Kind::tone, 2, 25.0},
                      HoleCase{Kind::tone, 4, 15.0}, HoleCase{Kind::tone, 12, 0.0},
                      HoleCase{Kind::noise, 1, 0.0}, HoleCase{Kind::noise, 4, 0.0},
                      HoleCase{Kind::noise, 12, 0.0}, HoleCase{Kind::silence, 1, 0.0},
                      HoleCase{Kind::silence, 12, 0.0}));

// A gap whose end the buffer already holds: the concealment leads into the
// samples after it in phase and level, so they play as they are, without a
// crossfade, and its last millisecond is close to the voice it stands for.
// Its packets are counted. Without the buffer to look into (process() alone)
// the end crossfades as an underrun's does.
TEST(Concealment, MeetsTheSamplesAfterAGap) {
    const std::vector<float> signal = sungVowel(1.0, 0.0);
    for (int packets : {1, 2, 4}) {
        JitterBuffer jb(rate, 25.0, 25.0);
        Concealment concealment(rate, blockFrames);
        const std::int64_t from = 96 * packetFrames; // at 0.48 s
        const std::int64_t to = from + packets * packetFrames;
        std::vector<float> out;
        std::vector<float> block(blockFrames);
        std::int64_t next = 0;
        while (static_cast<std::int64_t>(out.size()) < to + 960) {
            while (next < jb.readPosition() + jb.targetSamples() + blockFrames) {
                if (next < from || next >= to) {
                    jb.write(static_cast<std::uint32_t>(next), signal.data() + next, packetFrames,
                             0.0);
                }
                next += packetFrames;
            }
            concealment.read(jb, block.data(), blockFrames);
            out.insert(out.end(), block.begin(), block.end());
        }
        // Played from the start, so out[i] is the stream's sample i.
        ASSERT_EQ(jb.underruns.load(), 0);
        double error = 0.0, voice = 0.0;
        for (std::int64_t i = to - 48; i < to; ++i) {
            const auto k = static_cast<std::size_t>(i);
            error += (out[k] - signal[k]) * (out[k] - signal[k]);
            voice += signal[k] * signal[k];
        }
        EXPECT_GT(10.0 * std::log10(voice / error), 20.0) << packets;
        for (std::int64_t i = to; i < static_cast<std::int64_t>(out.size()); ++i) {
            ASSERT_EQ(out[static_cast<std::size_t>(i)], signal[static_cast<std::size_t>(i)])
                << packets << " " << i;
        }
        EXPECT_EQ(concealment.concealedPackets.load(), packets);
    }
}

TEST(Concealment, LossFreeStreamsPassBitIdentical) {
    for (Kind kind : {Kind::vowel, Kind::phrase, Kind::noise}) {
        const std::vector<float> signal = make(kind, 2.0);
        const std::vector<float> plain = play(signal, {}, false);
        const std::vector<float> through = play(signal, {}, true);
        ASSERT_EQ(plain.size(), through.size());
        EXPECT_EQ(std::memcmp(plain.data(), through.data(), plain.size() * sizeof(float)), 0);
    }
}

// A phone that goes quiet for 30 ms: the buffer underruns, buffers again and
// starts anew with its fades, as it always did; the concealment fills the
// silence in between with the voice. A packet that comes after its turn is
// still dropped and counted late, and its samples are concealed.
TEST(Concealment, FillsAnUnderrunAndALatePacket) {
    const std::vector<float> signal = sungVowel(1.0);
    JitterBuffer jb(rate, 10.0, 25.0);
    Concealment concealment(rate, blockFrames);
    std::vector<float> out;
    std::vector<float> block(blockFrames);
    std::int64_t next = 0;
    const std::int64_t stallFrom = 24000, stallTo = stallFrom + 1440; // 30 ms
    const std::int64_t latePacket = 36000;
    double now = 0.0;
    bool lateSent = false;
    while (next < 44000) {
        // One packet every 5 ms, none during the stall; the late packet
        // comes 20 ms after its turn.
        const auto t = static_cast<std::int64_t>(now * rate);
        while (next <= t + 240 && next < 44000) {
            if (next >= stallFrom && next < stallTo) {
                next += 240;
                continue;
            }
            if (next == latePacket) {
                next += 240;
                continue;
            }
            jb.write(static_cast<std::uint32_t>(next), signal.data() + next, 240, now);
            next += 240;
        }
        if (t >= latePacket + 960 && !lateSent) {
            lateSent = true;
            jb.write(static_cast<std::uint32_t>(latePacket), signal.data() + latePacket, 240, now);
        }
        concealment.read(jb, block.data(), blockFrames);
        out.insert(out.end(), block.begin(), block.end());
        now += static_cast<double>(blockFrames) / rate;
    }
    EXPECT_EQ(jb.underruns.load(), 1);
    EXPECT_EQ(jb.late.load(), 1);
    // No run of more than 2 ms below -40 dBFS once the voice plays.
    std::int64_t quiet = 0, longest = 0;
    for (std::size_t i = 4800; i < out.size(); ++i) {
        quiet = std::fabs(out[i]) < 0.01f ? quiet + 1 : 0;
        longest = std::max(longest, quiet);
    }
    EXPECT_LE(longest, 96);
}

} // namespace
