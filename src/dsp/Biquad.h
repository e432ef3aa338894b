#pragma once

// One second-order section in transposed direct form II, single precision.
// The default passes the signal unchanged.
struct Biquad {
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f;
    float a1 = 0.0f, a2 = 0.0f;
    float z1 = 0.0f, z2 = 0.0f;

    // Audio-EQ-cookbook high-pass; writes the five coefficients and leaves
    // the state words alone. Any thread (not real-time: calls sin and cos).
    void setHighPass(float cutoff, float sampleRate, float q);
    // Audio-EQ-cookbook peaking filter (a cut when gainDb < 0); same rules.
    // Any thread, the audio thread too: no allocation, no lock (sin, cos
    // and pow of the C library only).
    void setPeaking(float centre, float sampleRate, float q, float gainDb);
    // Audio-EQ-cookbook band-pass of 0 dB at the centre; same rules.
    void setBandPass(float centre, float sampleRate, float q);

    // Audio thread. Wait-free: no allocation, no lock, no system call.
    float step(float x) {
        const float y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
};
