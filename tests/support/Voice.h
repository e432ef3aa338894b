#pragma once

// Voice-like test signals made in the test: held sung vowels with harmonics
// and vibrato. Deterministic. (The phrase of gliding syllables is the phone
// simulator's own: Source::phrase in "phone/Source.h".)

#include <cmath>
#include <cstdint>
#include <vector>

namespace testsupport {

// Partials of a sung vowel: 1/h with two formant bumps at f1 and f2.
inline double vowelPartial(double f, double f1, double f2) {
    return 1.0 / (1.0 + std::pow((f - f1) / 150.0, 2)) +
           0.5 / (1.0 + std::pow((f - f2) / 250.0, 2)) + 0.02;
}

// A held vowel on f0 with a 5.5 Hz vibrato of +-depth semitones, swelling in
// over `swell` seconds (a crescendo).
class Vowel {
  public:
    Vowel(double f0, double amplitude, double rate, double f1, double f2, double depth = 0.5,
          double swell = 0.3)
        : f(f0), a(amplitude), r(rate), F1(f1), F2(f2), d(depth), sw(swell) {}
    float next() {
        const double seconds = static_cast<double>(t++) / r;
        const double pitch = f * std::pow(2.0, d / 12.0 * std::sin(2.0 * M_PI * 5.5 * seconds));
        phase = std::fmod(phase + 2.0 * M_PI * pitch / r, 2.0 * M_PI * 1000.0);
        double x = 0.0;
        for (int h = 1; h * f < 6000.0; ++h)
            x += vowelPartial(h * pitch, F1, F2) * std::sin(h * phase) / h;
        return static_cast<float>(a * 0.6 * x * std::min(1.0, seconds / sw));
    }

  private:
    double f, a, r, F1, F2, d, sw, phase = 0.0;
    std::int64_t t = 0;
};

} // namespace testsupport
