#pragma once

#include <cstdint>

// Sum of a[i] * b[i] over n samples, in four independent single-precision
// partial sums (summed in double at the end), so that the loop vectorises
// without changing its result.
//
// Any thread. Wait-free: arithmetic only.
inline double dot(const float* a, const float* b, std::int64_t n) {
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    std::int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    for (; i < n; ++i) {
        s0 += a[i] * b[i];
    }
    return static_cast<double>(s0 + s1) + static_cast<double>(s2 + s3);
}
