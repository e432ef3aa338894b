#pragma once

#include <cstdint>

// Linear prediction: the filter that predicts a sample from the `order`
// before it, x[n] ~ -(a[1] x[n-1] + ... + a[order] x[n-order]), fitted to a
// stretch of sound by its autocorrelation (the autocorrelation method, with
// the stretch windowed by the caller).
//
// Any thread. Wait-free: no allocation, no lock, no system call; O(n order)
// for the autocorrelation and O(order^2) for the filter, on the caller's
// arrays.

// r[k] for k = 0 .. order: the sum over i of x[i + k] x[i], over the n
// samples of x.
void autocorrelation(const float* x, std::int64_t n, int order, double* r);

// Levinson-Durbin recursion on the autocorrelation r[0 .. order]: the
// filter in a[0 .. order] (a[0] = 1) and, returned, the power of the
// prediction error (r[0] at order 0). Rounding can make a reflection reach
// 1 on a nearly tonal stretch: the filter then stops at the order before,
// which is stable, and its remaining coefficients are 0. r[0] must be > 0.
double levinsonDurbin(const double* r, int order, double* a);
