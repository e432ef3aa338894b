#include "dsp/LinearPrediction.h"

#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(LinearPrediction, AutocorrelationOfAShortSignal) {
    const float x[] = {1.0f, 2.0f, 3.0f, -1.0f, 0.5f};
    double r[4];
    autocorrelation(x, 5, 3, r);
    EXPECT_EQ(r[0], 1.0 + 4.0 + 9.0 + 1.0 + 0.25);
    EXPECT_EQ(r[1], 2.0 + 6.0 - 3.0 - 0.5);
    EXPECT_EQ(r[2], 3.0 - 2.0 + 1.5);
    EXPECT_EQ(r[3], -1.0 + 1.0);
}

// Known autoregressive processes x[n] = e[n] - (a1 x[n-1] + ... ), driven by
// white noise of unit power: the filter fitted to them is theirs, and the
// prediction error is the noise.
TEST(LinearPrediction, RecoversKnownAutoregressiveFilters) {
    const std::vector<std::vector<double>> filters = {
        {-0.9},
        {-1.6, 0.8}, // a resonance
        {0.5, 0.3},
        {-0.4, 0.2, -0.3, 0.1},
    };
    constexpr int order = 6; // above every filter's: the rest comes out 0
    constexpr std::int64_t n = 200000;
    std::mt19937 random(4);
    std::normal_distribution<double> gauss(0.0, 1.0);
    for (const auto& filter : filters) {
        std::vector<float> x(n);
        std::vector<double> past(filter.size(), 0.0); // newest first
        for (std::int64_t i = 0; i < n + 1000; ++i) {
            double v = gauss(random);
            for (std::size_t j = 0; j < filter.size(); ++j) {
                v -= filter[j] * past[j];
            }
            for (std::size_t j = past.size() - 1; j > 0; --j) {
                past[j] = past[j - 1];
            }
            past[0] = v;
            if (i >= 1000) { // settled
                x[static_cast<std::size_t>(i - 1000)] = static_cast<float>(v);
            }
        }
        double r[order + 1];
        autocorrelation(x.data(), n, order, r);
        double a[order + 1];
        const double err = levinsonDurbin(r, order, a);
        EXPECT_EQ(a[0], 1.0);
        for (int j = 1; j <= order; ++j) {
            const double want = j <= static_cast<int>(filter.size())
                                    ? filter[static_cast<std::size_t>(j - 1)]
                                    : 0.0;
            EXPECT_NEAR(a[j], want, 0.02) << "filter of order " << filter.size() << ", a" << j;
        }
        EXPECT_NEAR(err / static_cast<double>(n), 1.0, 0.02) << filter.size();
    }
}

TEST(LinearPrediction, ExactAutocorrelations) {
    // A first-order process with x[n] = rho x[n-1] + e has r[k] = rho^k:
    // one coefficient, error 1 - rho^2.
    for (double rho : {0.5, -0.8, 0.99}) {
        double r[5];
        for (int k = 0; k <= 4; ++k) {
            r[k] = std::pow(rho, k);
        }
        double a[5];
        const double err = levinsonDurbin(r, 4, a);
        EXPECT_NEAR(a[1], -rho, 1e-12) << rho;
        for (int j = 2; j <= 4; ++j) {
            EXPECT_NEAR(a[j], 0.0, 1e-12) << rho;
        }
        EXPECT_NEAR(err, 1.0 - rho * rho, 1e-12) << rho;
    }
    // A constant: the first reflection is 1, so the filter stays at order 0
    // (stable), with the whole power as its error.
    const double flat[] = {1.0, 1.0, 1.0};
    double a[3];
    EXPECT_EQ(levinsonDurbin(flat, 2, a), 1.0);
    EXPECT_EQ(a[0], 1.0);
    EXPECT_EQ(a[1], 0.0);
    EXPECT_EQ(a[2], 0.0);
}

} // namespace
