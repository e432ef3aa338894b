#include "dsp/Biquad.h"

#include <cmath>

// Second-order high-pass of the audio-EQ cookbook, normalised so that the
// leading feedback coefficient is 1. Every step is single precision, in the
// order written, so that the coefficients are the same on every build.
void Biquad::setHighPass(float cutoff, float sampleRate, float q) {
    const float w = cutoff * 6.283185f / sampleRate;
    const float s = std::sin(w);
    const float c = std::cos(w);
    const float alpha = s / (q + q);
    const float norm = 1.0f + alpha;
    b0 = 0.5f * (1.0f + c) / norm;
    b1 = -(1.0f + c) / norm;
    b2 = b0;
    a1 = -2.0f * c / norm;
    a2 = (1.0f - alpha) / norm;
}

// Peaking equaliser of the same cookbook: gainDb at the centre, 0 dB far from
// it, q the width between the points of half the gain in dB.
void Biquad::setPeaking(float centre, float sampleRate, float q, float gainDb) {
    const float A = std::pow(10.0f, gainDb / 40.0f);
    const float w = centre * 6.283185f / sampleRate;
    const float s = std::sin(w);
    const float c = std::cos(w);
    const float alpha = s / (q + q);
    const float norm = 1.0f + alpha / A;
    b0 = (1.0f + alpha * A) / norm;
    b1 = -2.0f * c / norm;
    b2 = (1.0f - alpha * A) / norm;
    a1 = b1;
    a2 = (1.0f - alpha / A) / norm;
}

// Band-pass of the same cookbook with 0 dB (and no phase shift) at the
// centre: x minus its output is a notch there.
void Biquad::setBandPass(float centre, float sampleRate, float q) {
    const float w = centre * 6.283185f / sampleRate;
    const float s = std::sin(w);
    const float c = std::cos(w);
    const float alpha = s / (q + q);
    const float norm = 1.0f + alpha;
    b0 = alpha / norm;
    b1 = 0.0f;
    b2 = -alpha / norm;
    a1 = -2.0f * c / norm;
    a2 = (1.0f - alpha) / norm;
}
