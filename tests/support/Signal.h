#pragma once

// Measures of captured or rendered audio for the tests.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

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

} // namespace testsupport
