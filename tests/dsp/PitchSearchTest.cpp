#include "dsp/PitchSearch.h"

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

// As the concealment sets it up at 48 kHz: 70-1000 Hz, scored over at
// least 2.5 ms.
constexpr std::int64_t minLag = 48, maxLag = 686, minWindow = 120;

// A voice-like tone of the given period: five harmonics falling off as 1/h,
// with phases of their own.
std::vector<float> harmonics(double period, std::int64_t n) {
    std::vector<float> x(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        double v = 0.0;
        for (int h = 1; h <= 5; ++h) {
            v += 0.2 / h *
                 std::sin(2.0 * std::numbers::pi * h * static_cast<double>(i) / period + 0.7 * h);
        }
        x[static_cast<std::size_t>(i)] = static_cast<float>(v);
    }
    return x;
}

// Periods with a fraction near a half, so that a whole lag would miss by
// about 0.4 samples: the parabola must bring it within 0.15.
const double periods[] = {48.6, 109.4, 218.45, 300.5, 436.4, 650.55};

TEST(PitchSearch, FindsThePeriodOverTheWholeRangeToAFractionOfASample) {
    PitchSearch search(minLag, maxLag, minWindow);
    const std::int64_t n = PitchSearch::reach(maxLag) + 100;
    for (double period : periods) {
        const std::vector<float> x = harmonics(period, n);
        const PitchSearch::Pitch p = search.search(x.data() + n, maxLag);
        EXPECT_NEAR(p.period, period, 0.15) << period;
        EXPECT_GT(p.score, 0.99) << period;
    }
}

TEST(PitchSearch, FindsThePeriodNearAGivenOne) {
    PitchSearch search(minLag, maxLag, minWindow);
    for (double period : periods) {
        const std::int64_t n = 3 * maxLag;
        const std::vector<float> x = harmonics(period, n);
        // Within the allowed change the period is found...
        PitchSearch::Pitch p = search.near(x.data(), n, period * 1.08, 1.12);
        EXPECT_NEAR(p.period, period, 0.15) << period;
        EXPECT_GT(p.score, 0.99) << period;
        // ... beyond it, not (a lag at the range's edge, or none at all).
        p = search.near(x.data(), n, period * 1.3, 1.12);
        EXPECT_GT(std::fabs(p.period - period), 1.0) << period;
        // Too few samples for the range: nothing.
        p = search.near(x.data(), static_cast<std::int64_t>(2.0 * period), period, 1.12);
        EXPECT_EQ(p.period, 0.0) << period;
        EXPECT_EQ(p.score, 0.0) << period;
    }
}

TEST(PitchSearch, SilenceHasNoPeriodAndNoiseScoresLow) {
    PitchSearch search(minLag, maxLag, minWindow);
    const std::int64_t n = PitchSearch::reach(maxLag);
    const std::vector<float> silence(static_cast<std::size_t>(n), 0.0f);
    PitchSearch::Pitch p = search.search(silence.data() + n, maxLag);
    EXPECT_EQ(p.period, 0.0);
    EXPECT_EQ(p.score, 0.0);
    p = search.near(silence.data(), n, 200.0, 1.12);
    EXPECT_EQ(p.period, 0.0);
    EXPECT_EQ(p.score, 0.0);

    std::vector<float> noise(static_cast<std::size_t>(n));
    std::mt19937 random(9);
    std::normal_distribution<float> gauss(0.0f, 0.1f);
    for (float& v : noise) {
        v = gauss(random);
    }
    EXPECT_LT(search.search(noise.data() + n, maxLag).score, 0.5);
    EXPECT_LT(search.near(noise.data(), n, 200.0, 1.12).score, 0.5);
}

TEST(PitchSearch, ReachesNoFurtherThanItSays) {
    // A shorter range reads less; longestLagIn inverts reach.
    for (std::int64_t lagMax : {120, 250, 686}) {
        EXPECT_LE(PitchSearch::reach(lagMax), 2 * lagMax + 12) << lagMax;
        EXPECT_LE(PitchSearch::reach(PitchSearch::longestLagIn(2 * lagMax + 12)), 2 * lagMax + 12)
            << lagMax;
    }
}

} // namespace
