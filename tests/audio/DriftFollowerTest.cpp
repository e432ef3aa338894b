#include "audio/DriftFollower.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <vector>

#include "TraceReplay.h"

namespace {

constexpr double rate = 48000.0;
constexpr std::int64_t packet = 240;
constexpr std::int64_t block = 64;

// A phone with a steady network whose sample clock runs ppm fast: packet p
// arrives 3 ms after its last sample was captured, at (p + 1) x 5 ms /
// (1 + ppm x 1e-6). signal(k) is its k-th sample. The receiver reads
// `seconds` of 64-frame blocks, through the follower or directly.
std::vector<float> play(double ppm, double seconds,
                        const std::function<float(std::int64_t)>& signal, bool compensated) {
    JitterBuffer jb(rate, 0.0, 25.0);
    DriftFollower follower(rate, block);
    const double period = static_cast<double>(packet) / rate / (1.0 + ppm * 1e-6);
    std::vector<float> payload(packet);
    std::vector<float> out(static_cast<std::size_t>(seconds * rate));
    std::int64_t p = 0;
    for (std::size_t at = 0; at + block <= out.size(); at += block) {
        const double now = static_cast<double>(at) / rate;
        while (static_cast<double>(p + 1) * period + 0.003 <= now) {
            for (std::int64_t i = 0; i < packet; ++i) {
                payload[static_cast<std::size_t>(i)] = signal(p * packet + i);
            }
            jb.write(static_cast<std::uint32_t>(p * packet), payload.data(), packet,
                     static_cast<double>(p + 1) * period + 0.003);
            ++p;
        }
        if (compensated) {
            follower.read(jb, out.data() + at, block);
        } else {
            jb.read(out.data() + at, block, 1.0f);
        }
    }
    return out;
}

// Least-squares fit of a + b cos(wn) + c sin(wn) with the frequency refined
// by Gauss-Newton; returns the frequency in Hz and the residual against the
// fitted sine in dB (THD+N).
struct Fit {
    double hz;
    double thdnDb;
};

Fit fitSine(const float* y, std::int64_t n, double hz) {
    double w = 2.0 * std::numbers::pi * hz / rate;
    double p[4] = {0, 0, 0, 0}; // dc, cos, sin, dw
    for (int iter = 0; iter < 6; ++iter) {
        double m[4][5] = {};
        for (std::int64_t k = 0; k < n; ++k) {
            const double t = static_cast<double>(k - n / 2);
            const double cs = std::cos(w * t), sn = std::sin(w * t);
            const double model = p[0] + p[1] * cs + p[2] * sn;
            const double g[4] = {1.0, cs, sn, t * (-p[1] * sn + p[2] * cs)};
            const double r = static_cast<double>(y[k]) - model;
            for (int i = 0; i < 4; ++i) {
                for (int j = 0; j < 4; ++j) {
                    m[i][j] += g[i] * g[j];
                }
                m[i][4] += g[i] * r;
            }
        }
        if (iter == 0) {
            m[3][3] += 1e30; // the first step fits the amplitudes only
        }
        for (int i = 0; i < 4; ++i) { // Gauss-Jordan
            for (int j = 0; j < 4; ++j) {
                if (j != i) {
                    const double f = m[j][i] / m[i][i];
                    for (int c = 0; c < 5; ++c) {
                        m[j][c] -= f * m[i][c];
                    }
                }
            }
        }
        for (int i = 0; i < 3; ++i) {
            p[i] += m[i][4] / m[i][i];
        }
        w += m[3][4] / m[3][3];
    }
    double res = 0.0, sig = 0.0;
    for (std::int64_t k = 0; k < n; ++k) {
        const double t = static_cast<double>(k - n / 2);
        const double s = p[1] * std::cos(w * t) + p[2] * std::sin(w * t);
        const double r = static_cast<double>(y[k]) - p[0] - s;
        res += r * r;
        sig += s * s;
    }
    return {w * rate / (2.0 * std::numbers::pi), 10.0 * std::log10(res / sig)};
}

} // namespace

// The replay's key rows: a steady network with the phone's clock 100 or 300
// ppm off locks within 10 s, and after that never underruns or skips; the
// queue ends within 0.5 ms of the target, and the target where it is
// without drift.
TEST(DriftFollowerTest, SteadyTraceRidesOutDriftWithoutDropouts) {
    const replay::Trace& steady = replay::traces[0];
    const replay::Drift none = replay::drift(steady, 0.0, 300.0, true);
    for (double ppm : {-300.0, -100.0, 100.0, 300.0}) {
        SCOPED_TRACE(ppm);
        const replay::Drift d = replay::drift(steady, ppm, 300.0, true);
        ASSERT_GE(d.lockSeconds, 0.0);
        EXPECT_LT(d.lockSeconds, 10.0);
        EXPECT_EQ(d.underrunsAfterLock, 0);
        EXPECT_EQ(d.skippedAfterLock, 0);
        EXPECT_NEAR(d.queueEndMs, d.targetEndMs, 0.5);
        EXPECT_NEAR(d.targetEndMs, none.targetEndMs, 1.0);
        EXPECT_NEAR(d.ppmEnd, ppm, 5.0);
    }
    // Without the follower the same phones drop out or skip.
    EXPECT_GT(replay::drift(steady, -300.0, 300.0, false).underrunsPerMin, 1.0);
    EXPECT_GT(replay::drift(steady, 300.0, 300.0, false).skippedPerMin, 500.0);
}

// Through the singer's read path, after an isolated burst of jitter the
// queue follows the target back down by reading faster, with no underrun
// and no skip on the way, within 10 s; against a sound card 500 ppm off the
// system clock that the engine measures, the target and the queue stay
// where they began.
TEST(DriftFollowerTest, QueueFollowsTheTargetDownAndTheCardsClock) {
    replay::Scenario burst = replay::scenarios[0];
    burst.seconds = 60.0;
    const replay::Adaptation b = replay::adapt(burst);
    EXPECT_NEAR(b.steadyMs, 6.5, 0.01);
    EXPECT_GT(b.peakMs, 20.0);
    EXPECT_GE(b.returnSeconds, 0.0);
    EXPECT_LE(b.returnSeconds, 10.0);
    EXPECT_EQ(b.underrunsDown, 0);
    EXPECT_NEAR(b.queueEndMs, b.targetEndMs, 0.5);
    // The burst's late packets pile up once: one jump at most, no skipping
    // on the way down.
    EXPECT_LT(b.skipped, 2000);

    for (double ppm : {-500.0, 500.0}) {
        SCOPED_TRACE(ppm);
        replay::Scenario card = replay::scenarios[5];
        card.readerPpm = ppm;
        card.seconds = 120.0;
        const replay::Adaptation a = replay::adapt(card);
        EXPECT_EQ(a.underruns, 0);
        EXPECT_NEAR(a.targetEndMs, a.targetStartMs, 1.0);
        EXPECT_NEAR(a.queueEndMs, a.queueStartMs, 1.0);
    }
}

// A 1 kHz tone captured by a phone 300 ppm off plays at 1 kHz on our clock
// and stays clean: THD+N below -80 dB in every 0.1 s window once locked.
TEST(DriftFollowerTest, ToneKeepsItsFrequencyAndStaysClean) {
    for (double ppm : {-300.0, 300.0}) {
        SCOPED_TRACE(ppm);
        const double phoneRate = rate * (1.0 + ppm * 1e-6);
        const auto tone = [&](std::int64_t k) {
            return static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 *
                                                     static_cast<double>(k) / phoneRate));
        };
        const std::vector<float> out = play(ppm, 30.0, tone, true);
        double worst = -200.0, maxOff = 0.0, sumHz = 0.0;
        int windows = 0;
        for (std::int64_t at = 20 * 48000; at + 4800 <= 30 * 48000; at += 4800) {
            const Fit f = fitSine(out.data() + at, 4800, 1000.0);
            worst = std::max(worst, f.thdnDb);
            maxOff = std::max(maxOff, std::fabs(f.hz - 1000.0));
            sumHz += f.hz;
            ++windows;
        }
        EXPECT_LT(worst, -80.0);
        std::printf("%+.0f ppm: THD+N %.1f dB, frequency %.4f Hz, off by %.4f Hz at most\n", ppm,
                    worst, sumHz / windows, maxOff);
        // On average within 2 ppm, each 0.1 s within 10 ppm; without the
        // follower the tone is 300 ppm off.
        EXPECT_NEAR(sumHz / windows, 1000.0, 0.002);
        EXPECT_LT(maxOff, 0.01);
    }
}

// With nothing to correct the follower only delays the voice by the
// resampler's half length: the difference to the direct read is below
// -80 dBFS once aligned, and the delay stays under 0.5 ms.
TEST(DriftFollowerTest, TransparentWithoutDrift) {
    const auto phrase = [](std::int64_t k) {
        const double t = static_cast<double>(k) / rate;
        const double env = 0.5 + 0.5 * std::sin(2.0 * std::numbers::pi * 2.0 * t);
        double phase = 2.0 * std::numbers::pi *
                       (180.0 * t - 40.0 / (2.0 * std::numbers::pi * 0.7) *
                                        std::cos(2.0 * std::numbers::pi * 0.7 * t));
        double v = 0.0;
        for (int h = 1; h <= 12; ++h) {
            v += std::sin(static_cast<double>(h) * phase) / static_cast<double>(h);
        }
        return static_cast<float>(0.3 * env * v);
    };
    const std::vector<float> direct = play(0.0, 8.0, phrase, false);
    const std::vector<float> followed = play(0.0, 8.0, phrase, true);
    // Best integer lag over the last 4 s.
    const std::int64_t from = 4 * 48000, to = 8 * 48000 - 200;
    std::int64_t lag = 0;
    double best = 1e300;
    for (std::int64_t l = 0; l <= 48; ++l) {
        double e = 0.0;
        for (std::int64_t k = from; k < to; ++k) {
            const double d =
                followed[static_cast<std::size_t>(k + l)] - direct[static_cast<std::size_t>(k)];
            e += d * d;
        }
        if (e < best) {
            best = e;
            lag = l;
        }
    }
    double peakDiff = 0.0;
    for (std::int64_t k = from; k < to; ++k) {
        peakDiff = std::max(
            peakDiff, std::fabs(static_cast<double>(followed[static_cast<std::size_t>(k + lag)] -
                                                    direct[static_cast<std::size_t>(k)])));
    }
    std::printf("null test: lag %lld samples, peak difference %.1f dBFS\n",
                static_cast<long long>(lag), 20.0 * std::log10(peakDiff + 1e-30));
    EXPECT_LE(lag, 24);
    EXPECT_LT(20.0 * std::log10(peakDiff + 1e-30), -80.0);
}

// A phone 300 ppm fast that reconnects (a new stream on the same buffer)
// starts from the drift the loop had found: the estimate stays near it
// (a fresh loop would start from 0) while the loop takes up the new
// stream's start offset, it is locked again within 3 s (it stays narrow
// unless the start is far from the target), and the new stream neither
// underruns nor skips.
TEST(DriftFollowerTest, NewStreamStartsFromTheLastGoodDrift) {
    JitterBuffer jb(rate, 0.0, 25.0);
    DriftFollower follower(rate, block);
    const double ppm = 300.0;
    const double period = static_cast<double>(packet) / rate / (1.0 + ppm * 1e-6);
    std::vector<float> payload(packet, 0.25f), out(block);
    std::int64_t p = 0;
    double streamStart = 0.0; // receiver time at which the current stream began
    std::uint32_t base = 0;
    double minPpm = 1e9, maxPpm = -1e9, relockAt = -1.0;
    std::int64_t underruns = 0, skipped = 0;
    for (std::int64_t r = 0; r < 40 * 750; ++r) {
        const double now = static_cast<double>(r * block) / rate;
        if (r == 20 * 750) { // the phone reconnects with a new stream
            ASSERT_TRUE(follower.locked.load());
            jb.reset();
            p = 0;
            streamStart = now;
            base = 123456789;
        }
        while (streamStart + static_cast<double>(p + 1) * period + 0.003 <= now) {
            jb.write(base + static_cast<std::uint32_t>(p * packet), payload.data(), packet,
                     streamStart + static_cast<double>(p + 1) * period + 0.003);
            ++p;
        }
        follower.read(jb, out.data(), block);
        if (r == 20 * 750 + 75) { // the new stream plays
            underruns = jb.underruns.load();
            skipped = jb.skipped.load();
        }
        if (r > 20 * 750) {
            minPpm = std::min(minPpm, follower.ppm.load());
            maxPpm = std::max(maxPpm, follower.ppm.load());
            if (relockAt < 0.0 && follower.locked.load()) {
                relockAt = now - 20.0;
            }
        }
    }
    EXPECT_GT(minPpm, 200.0);
    EXPECT_LT(maxPpm, 400.0);
    EXPECT_NEAR(follower.ppm.load(), ppm, 25.0);
    EXPECT_GE(relockAt, 0.0);
    EXPECT_LT(relockAt, 3.0);
    EXPECT_EQ(jb.underruns.load(), underruns);
    EXPECT_EQ(jb.skipped.load(), skipped);
    EXPECT_TRUE(follower.locked.load());
}
