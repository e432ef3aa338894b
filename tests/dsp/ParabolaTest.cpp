#include "dsp/Parabola.h"

#include <gtest/gtest.h>

namespace {

// Three samples of -(x - peak)^2 at x = -1, 0, 1 put the vertex at peak.
TEST(Parabola, FindsTheVertexOfSampledParabolas) {
    for (double peak : {0.0, 0.3, -0.45, 0.5, -0.5, 0.01}) {
        const auto y = [peak](double x) { return 2.0 - (x - peak) * (x - peak); };
        EXPECT_NEAR(parabolaPeak(y(-1.0), y(0.0), y(1.0)), peak, 1e-12) << peak;
        EXPECT_NEAR(parabolaPeak(static_cast<float>(y(-1.0)), static_cast<float>(y(0.0)),
                                 static_cast<float>(y(1.0))),
                    static_cast<float>(peak), 1e-6f)
            << peak;
    }
}

TEST(Parabola, NoPeakGivesZeroAndAnEdgePeakIsLimited) {
    const struct {
        double left, middle, right, offset;
    } cases[] = {
        {1.0, 1.0, 1.0, 0.0}, // flat
        {1.0, 0.0, 1.0, 0.0}, // a valley
        {0.0, 1.0, 2.0, 0.0}, // a straight rise
        {0.0, 1.0, 1.0, 0.5}, // the vertex beyond the right neighbour
        {1.0, 1.0, -2.0, -0.5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parabolaPeak(c.left, c.middle, c.right), c.offset)
            << c.left << " " << c.middle << " " << c.right;
    }
}

} // namespace
