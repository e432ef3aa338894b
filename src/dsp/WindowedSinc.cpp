/*
 * Computes weights from a sinc cut short by a window: the constructor fills the interpolation rows
 * that at() later reads, and lowPass writes filter taps to the caller's array. Both scale their
 * weights to sum to one.
 */
#include "dsp/WindowedSinc.h"

#include <numbers>

WindowedSinc::WindowedSinc() {
    // The extra last row is needed because at() rounds: a fraction of 0.995 gives 63.68, hence row
    // 64.
    for (int f = 0; f <= fractions; ++f) {
        const double frac = static_cast<double>(f) / fractions;
        double sum = 0.0;
        for (int t = 0; t < taps; ++t) {
            // Tap t weighs the sample at floor(offset) - taps / 2 + 1 + t.
            const double x = static_cast<double>(t - taps / 2 + 1) - frac;
            const double sinc =
                x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
            const double window = 0.5 + 0.5 * std::cos(std::numbers::pi * x / (taps / 2));
            table[static_cast<std::size_t>(f * taps + t)] = static_cast<float>(sinc * window);
            sum += sinc * window;
        }
        // The raw sum varies with the fraction, so without this the level of a constant signal
        // would change with the offset.
        for (int t = 0; t < taps; ++t) {
            table[static_cast<std::size_t>(f * taps + t)] /= static_cast<float>(sum);
        }
    }
}

void WindowedSinc::lowPass(float* out, int count, double cutoff) {
    double sum = 0.0;
    for (int k = 0; k < count; ++k) {
        const double x = static_cast<double>(k - count / 2);
        const double sinc =
            x == 0.0 ? 2.0 * cutoff
                     : std::sin(2.0 * std::numbers::pi * cutoff * x) / (std::numbers::pi * x);
        // count must exceed 1 for this division.
        const double phase = 2.0 * std::numbers::pi * k / (count - 1);
        const double window = 0.42 - 0.5 * std::cos(phase) + 0.08 * std::cos(2.0 * phase);
        out[k] = static_cast<float>(sinc * window);
        sum += sinc * window;
    }
    for (int k = 0; k < count; ++k) {
        out[k] /= static_cast<float>(sum);
    }
}
