#pragma once

#include <array>
#include <cmath>
#include <cstdint>

// Windowed-sinc tables: a fractional-delay interpolator (reading a signal
// between its samples) and the taps of a linear-phase low-pass filter.
//
// The interpolator holds its table in itself: it is built by the
// constructor (before the engine starts), and reading through it is
// wait-free.
class WindowedSinc {
  public:
    // Taps of the interpolator (a raised-cosine window over the sinc), and
    // the fractions of a sample it is tabulated at; the table's rows are
    // normalised to unit gain at 0 Hz.
    static constexpr int taps = 8;
    static constexpr int fractions = 64;

    // Main thread, before the engine starts: builds the table.
    WindowedSinc();

    // Audio thread. Wait-free: no allocation, no lock, no system call. The
    // signal source(i) (any integer i) at offset, interpolated from the taps
    // samples around it, from floor(offset) - taps / 2 + 1 on, at the
    // nearest tabulated fraction.
    template <class Source> float at(const Source& source, double offset) const {
        const double whole = std::floor(offset);
        const auto f = static_cast<int>(std::lround((offset - whole) * fractions));
        const float* k = table.data() + f * taps;
        const auto first = static_cast<std::int64_t>(whole) - taps / 2 + 1;
        float sum = 0.0f;
        for (int t = 0; t < taps; ++t) {
            sum += k[t] * source(first + t);
        }
        return sum;
    }

    // Main thread, before the engine starts: the count (odd) taps of a
    // low-pass filter at cutoff (a fraction of the sample rate, below 0.5)
    // into out: a Blackman-windowed sinc centred on tap count / 2, with unit
    // gain at 0 Hz.
    static void lowPass(float* out, int count, double cutoff);

  private:
    // Row f weighs the samples for the fraction f / fractions.
    std::array<float, (fractions + 1) * taps> table{};
};
