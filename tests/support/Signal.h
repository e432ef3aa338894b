#pragma once

// Measures of captured or rendered audio for the tests.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <span>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

// Root mean square of x[from, to), with `to` clamped to the signal; 0 for an
// empty range.
inline double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
    to = std::min(to, x.size());
    if (from >= to)
        return 0.0;
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

// Largest magnitude from `from` on.
inline float peak(const std::vector<float>& x, std::size_t from = 0) {
    float p = 0.0f;
    for (std::size_t i = from; i < x.size(); ++i)
        p = std::max(p, std::fabs(x[i]));
    return p;
}

// A tone's frequency in x[from, to) at `rate`: from the median period
// between upward zero crossings (interpolated); 0 with fewer than three.
inline double frequency(const std::vector<float>& x, std::size_t from, std::size_t to,
                        double rate) {
    std::vector<double> crossings;
    for (std::size_t i = from + 1; i < to && i < x.size(); ++i) {
        const float a = x[i - 1], b = x[i];
        if (a < 0.0f && b >= 0.0f)
            crossings.push_back(static_cast<double>(i - 1) + static_cast<double>(a / (a - b)));
    }
    if (crossings.size() < 3)
        return 0.0;
    std::vector<double> periods;
    for (std::size_t i = 1; i < crossings.size(); ++i)
        periods.push_back(crossings[i] - crossings[i - 1]);
    std::nth_element(periods.begin(), periods.begin() + static_cast<long>(periods.size() / 2),
                     periods.end());
    return rate / periods[periods.size() / 2];
}

// The amplitude of the sine at exactly `hz` in x at `rate`, past the first
// 0.3 s; 0 for less than 0.1 s after that.
inline double amplitudeExactlyAt(const std::vector<float>& x, int rate, double hz) {
    const std::size_t skip = static_cast<std::size_t>(rate * 3 / 10);
    if (x.size() <= skip + static_cast<std::size_t>(rate / 10))
        return 0.0;
    std::complex<double> sum;
    const double w = 2.0 * M_PI * hz / rate;
    for (std::size_t n = skip; n < x.size(); ++n)
        sum += static_cast<double>(x[n]) * std::polar(1.0, -w * static_cast<double>(n));
    return 2.0 * std::abs(sum) / static_cast<double>(x.size() - skip);
}

// The amplitude of a tone near `hz`: the largest within 2 Hz of it. The
// receiver follows each phone's clock, which moves a tone by a fraction of
// a hertz, enough to cancel its exact bin out over a window of seconds.
inline double toneAmplitude(const std::vector<float>& x, int rate, double hz) {
    double best = 0.0;
    for (double f = hz - 2.0; f <= hz + 2.0; f += 0.125)
        best = std::max(best, amplitudeExactlyAt(x, rate, f));
    return best;
}

// Tone `k` of `tones` in x, every other one at least 40 dB below it.
inline void expectOnlyTone(const std::vector<float>& x, int rate, std::span<const double> tones,
                           int k) {
    const auto mine = static_cast<std::size_t>(k);
    const double level = toneAmplitude(x, rate, tones[mine]);
    EXPECT_GT(level, 0.01) << "tone " << tones[mine] << " Hz missing";
    for (std::size_t j = 0; j < tones.size(); ++j) {
        if (j != mine) {
            EXPECT_LT(toneAmplitude(x, rate, tones[j]), level / 100.0)
                << tones[j] << " Hz leaks into singer " << k + 1;
        }
    }
}

} // namespace testsupport
