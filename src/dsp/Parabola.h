#pragma once

#include <algorithm>

// Where the peak of three equally spaced values lies between them: the
// vertex of the parabola through (-1, left), (0, middle), (1, right), as an
// offset from the middle one, limited to [-0.5, 0.5]; 0 when the values do
// not bend downward (no peak). Refines a maximum found on a grid (a lag, a
// frequency bin) to a fraction of its step.
//
// Any thread. Wait-free: arithmetic only.
template <class T> T parabolaPeak(T left, T middle, T right) {
    const T curve = left - T(2) * middle + right;
    return curve < T(0) ? std::clamp(T(0.5) * (left - right) / curve, T(-0.5), T(0.5)) : T(0);
}
