/*
 * Checks interpolation and low-pass design against signals and gains known in advance. The first
 * test hands at() a callable that returns the sample at an integer index, so no buffer or edge is
 * involved. The second has lowPass() fill a buffer the test owns, then checks the taps' shape
 * directly and their frequency response through gainAt.
 */
#include "dsp/WindowedSinc.h"

#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The gain of the taps at f (a fraction of the rate).
double gainAt(const std::vector<float>& taps, double f) {
    // One bin of a Fourier transform, summed in double. The magnitude drops the phase, so the
    // taps' delay does not affect the result.
    double re = 0.0, im = 0.0;
    for (std::size_t k = 0; k < taps.size(); ++k) {
        re += taps[k] * std::cos(2.0 * std::numbers::pi * f * static_cast<double>(k));
        im += taps[k] * std::sin(2.0 * std::numbers::pi * f * static_cast<double>(k));
    }
    return std::hypot(re, im);
}

TEST(WindowedSinc, InterpolatesBetweenSamples) {
    const WindowedSinc sinc;
    // A constant must stay 1 at every offset, which holds only if the interpolation weights sum to
    // one.
    const auto one = [](std::int64_t) { return 1.0f; };
    // A slow sine, read between its samples; whole offsets give the samples.
    const auto sine = [](double t) { return std::sin(2.0 * std::numbers::pi * t / 40.0 + 0.3); };
    const auto samples = [&](std::int64_t i) {
        return static_cast<float>(sine(static_cast<double>(i)));
    };
    for (double offset : {-20.0, -19.5, -7.25, -3.0 + 1.0 / 64.0, 0.75, 10.5, 33.9}) {
        EXPECT_NEAR(sinc.at(one, offset), 1.0f, 1e-6f) << offset;
        EXPECT_NEAR(sinc.at(samples, offset), sine(offset), 2e-3) << offset;
    }
    for (std::int64_t i : {-5, 0, 17}) {
        EXPECT_NEAR(sinc.at(samples, static_cast<double>(i)), samples(i), 1e-6f) << i;
    }
    // Symmetric: a signal mirrored about 0 reads the same at d and -d.
    const auto mirrored = [](std::int64_t i) {
        // The centre is set apart because i * i would divide by zero there.
        return i == 0 ? 1.0f : 0.3f / static_cast<float>(i * i);
    };
    for (double d : {0.25, 0.5, 0.8}) {
        EXPECT_NEAR(sinc.at(mirrored, d), sinc.at(mirrored, -d), 1e-6f) << d;
    }
}

TEST(WindowedSinc, LowPassTaps) {
    const struct {
        // Odd counts give a single middle tap: 95 / 2 is index 47, with 47 taps on each side.
        int count;
        double cutoff;
    } cases[] = {{95, 4000.0 / 48000.0}, {95, 4000.0 / 44100.0}, {63, 0.2}};
    for (const auto& c : cases) {
        std::vector<float> taps(static_cast<std::size_t>(c.count));
        WindowedSinc::lowPass(taps.data(), c.count, c.cutoff);
        double sum = 0.0;
        for (int k = 0; k < c.count; ++k) {
            sum += taps[static_cast<std::size_t>(k)];
            EXPECT_NEAR(taps[static_cast<std::size_t>(k)],
                        taps[static_cast<std::size_t>(c.count - 1 - k)], 1e-7f);
        }
        EXPECT_NEAR(sum, 1.0, 1e-6) << c.count << " " << c.cutoff;
        // An ideal low-pass has 2 * cutoff at its centre: 0.4 for a cutoff of 0.2, here within
        // 0.002.
        EXPECT_NEAR(taps[static_cast<std::size_t>(c.count / 2)], 2.0 * c.cutoff, 0.01 * c.cutoff);
        EXPECT_NEAR(gainAt(taps, c.cutoff / 4.0), 1.0, 0.005) << c.cutoff;
        // The cutoff is the half-gain point (-6 dB), midway down the slope, not the passband's
        // edge.
        EXPECT_NEAR(gainAt(taps, c.cutoff), 0.5, 0.02) << c.cutoff;
        EXPECT_LT(gainAt(taps, 2.0 * c.cutoff), 1e-3) << c.cutoff;
        EXPECT_LT(gainAt(taps, 0.5), 1e-3) << c.cutoff;
    }
}

} // namespace
