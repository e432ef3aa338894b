#pragma once

#include <cstdint>

// The delay of the loop from a voice's output (what the receiver sends to
// the speakers for it) back to its input, measured by a whitened
// cross-correlation of the two (GCC-PHAT): both low-passed to 4 kHz and
// decimated by 4, Hann frames of 4096 decimated samples (341 ms) every 1024
// (85 ms), their cross-spectrum averaged over frames (each new frame
// weighs half), each bin of 150 Hz to 3.5 kHz divided by its magnitude,
// transformed back. A loop through the room shows as a peak at its delay,
// 5 to 200 ms; a voice alone shows none (its output is its input at lag 0).
// The peak counts as a loop when it stands at peakHeight or more of a
// perfect coherence, and peakStands over the correlation's RMS at all the
// lags, in two estimates in a row within a millisecond.
class HowlLoopDelay {
  public:
    static constexpr int factor = 4;
    static constexpr std::int64_t size = 4096; // decimated samples per frame
    static constexpr std::int64_t hop = 512;
    static constexpr float lowHz = 150.0f, highHz = 3500.0f;
    static constexpr float shortestMs = 18.0f, longestMs = 200.0f;
    static constexpr float keep = 0.5f;         // the average's weight of the past, per frame
    static constexpr float peakHeight = 0.035f; // of a perfect coherence...
    static constexpr float peakStands = 8.5f;   // ...and over the RMS at all lags: a loop
    static constexpr float stableMs = 1.0f;
    static constexpr double floorRatio = 1e-4; // bins 40 dB below the loudest count as nothing
    // A likely loop: a lower peak, within likelyMs in two estimates in a row
    // (what a trial cut's fall at the same delay can confirm).
    static constexpr float likelyHeight = 0.03f;
    static constexpr float likelyStands = 6.5f;
    static constexpr float likelyMs = 2.0f;

    // Makes the FFT plans (shared) and the buffers. Not real-time; any thread.
    explicit HowlLoopDelay(double sampleRate);
    ~HowlLoopDelay();
    HowlLoopDelay(const HowlLoopDelay&) = delete;
    HowlLoopDelay& operator=(const HowlLoopDelay&) = delete;

    // Analysis side. Wait-free, no allocation. One sample of the voice's
    // input and of its output at the same instant; true when it made a new
    // estimate (every hop * factor samples; two transforms and an inverse).
    bool add(float in, float out);
    // Analysis side. Forgets everything.
    void clear();
    // Not real-time; before the audio starts. Shifts the estimates by n
    // full-rate samples (0 <= n < hop * factor), so that those of several
    // voices analysed in one thread fall into different audio cycles.
    void offset(std::int64_t n) { shift = (n / factor) % hop; }

    // The loop's delay in samples (at the full rate) as the last two
    // estimates agree on, 0 when they show no loop.
    std::int64_t loopSamples() const { return loop; }
    // The likely loop's delay, samples; 0 when none.
    std::int64_t likelySamples() const { return likely; }
    // The last estimate: its peak's lag (full-rate samples) and height.
    std::int64_t peakSamples() const { return lastLag; }
    float peak() const { return lastHeight; }
    // ...and over the correlation's RMS at all lags looked at.
    float stands() const { return lastStands; }
    // Estimates made since the last clear.
    std::int64_t estimates() const { return count; }

  private:
    void estimate();

    float rate;
    int lowBin, highBin;
    struct Section {
        float b0, b1, b2, a1, a2, z1 = 0.0f, z2 = 0.0f;
        float step(float x) {
            const float y = b0 * x + z1;
            z1 = b1 * x - a1 * y + z2;
            z2 = b2 * x - a2 * y;
            return y;
        }
    };
    Section inLow[2], outLow[2]; // fourth-order Butterworth low-passes
    int phase = 0;               // full-rate samples into the current decimated one
    float* inRing;               // the last `size` decimated samples, twice over
    float* outRing;
    float* window;
    float* frame;
    void* inSpectrum;  // size/2 + 1 complex
    void* outSpectrum; // size/2 + 1 complex
    double* crossRe;   // the averaged cross-spectrum
    double* crossIm;
    void* whitened;           // size/2 + 1 complex, in place of the inverse
    float* lags;              // size real
    std::int64_t written = 0; // decimated samples
    std::int64_t shift = 0;   // the estimates' offset, decimated samples
    std::int64_t count = 0;
    std::int64_t lastLag = 0, loop = 0, likely = 0;
    float lastHeight = 0.0f;
    float lastStands = 0.0f;
    std::int64_t prevLag = -1;    // lag of the estimate before, when it stood high
    std::int64_t prevLikely = -1; // and when it stood likely
};
