/*
 * Correlates a signal with itself at lags 0 to order, then grows a predictor from those sums one
 * order at a time.
 */
#include "dsp/LinearPrediction.h"

#include <cmath>

#include "dsp/Dot.h"

void autocorrelation(const float* x, std::int64_t n, int order, double* r) {
    for (int k = 0; k <= order; ++k) {
        r[k] = dot(x + k, x, n - k);
    }
}

double levinsonDurbin(const double* r, int order, double* a) {
    a[0] = 1.0;
    for (int j = 1; j <= order; ++j) {
        a[j] = 0.0;
    }
    double err = r[0];
    for (int i = 1; i <= order; ++i) {
        double acc = r[i];
        for (int j = 1; j < i; ++j) {
            acc += a[j] * r[i - j];
        }
        const double k = -acc / err;
        // Negated so that NaN stops the recursion too, before a or err leaves order i - 1.
        if (!(std::fabs(k) < 0.9999)) {
            break;
        }
        // a[j] + k a[i - j] for every j at once: each pair in place.
        for (int j = 1; j <= i / 2; ++j) {
            // At i = 4, j = 2 both are a[2], and both writes give it the same value.
            const double low = a[j], high = a[i - j];
            a[j] = low + k * high;
            a[i - j] = high + k * low;
        }
        a[i] = k;
        err *= 1.0 - k * k;
    }
    return err;
}
