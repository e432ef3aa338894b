#pragma once

#include <cstdint>
#include <memory>

#include "net/JitterBuffer.h"

// Fills the samples that the jitter buffer could not deliver (a lost or late
// packet, an underrun) with a continuation of the voice, so that a missing
// packet is neither a hole nor a click. Nothing is delayed for it: it works
// only on samples that are missing when they must be played, and passes a
// clean stream through untouched.
//
// At the first missing sample it looks at the last tens of milliseconds it
// passed on. Voiced sound (a normalised autocorrelation peak at a pitch
// period of 70-1000 Hz) continues as a repetition of the last period, later
// the last two and three, each join overlap-added over a quarter period.
// Unvoiced or noisy sound continues as noise through a linear-prediction
// filter fitted to the recent sound, so that its spectral level stays and no
// tone appears. The continuation holds its level for 10 ms, then fades to
// silence at 60 ms; when real samples come back it crossfades into them over
// 2 ms. It is never louder than the peak of the sound it continues.
class Concealment {
  public:
    static constexpr double minPitchHz = 70.0;
    static constexpr double maxPitchHz = 1000.0;
    static constexpr double holdMs = 10.0;
    static constexpr double silentAfterMs = 60.0;
    static constexpr double crossfadeMs = 2.0;
    // Normalised autocorrelation at the pitch period from which sound counts
    // as voiced.
    static constexpr double voicedAbove = 0.5;
    static constexpr int order = 16; // of the prediction filter for noise

    // rate in Hz; maxBlock: the largest piece read() hands the jitter
    // buffer at once (longer reads go in pieces).
    Concealment(double rate, std::int64_t maxBlock);
    Concealment(const Concealment&) = delete;
    Concealment& operator=(const Concealment&) = delete;

    // Audio thread (the jitter buffer's reader). Wait-free: no allocation,
    // no lock, no system call. Reads count samples from jb into out and
    // conceals what the buffer reports missing.
    void read(JitterBuffer& jb, float* out, std::int64_t count);

    // Audio thread. Wait-free. out holds count samples as the buffer
    // delivered them, missing the share of each that it could not deliver
    // (JitterBuffer::read). Replaces that share with the continuation and
    // crossfades out of it; a sample with nothing missing outside such a
    // crossfade is left exactly as it is.
    void process(float* out, const float* missing, std::int64_t count);

    // Audio thread. Wait-free. The next sound is another phone's: the
    // history is cleared and a concealment in progress ends.
    void forget();

    const double rate;
    const std::int64_t maxBlock;

  private:
    enum class Mode { silent, voiced, noise };

    // History sample at offset (< 0) from the first concealed sample.
    float past(std::int64_t offset) const {
        return history[static_cast<std::size_t>((onset + offset) & historyMask)];
    }
    // The history between samples, at offset <= -taps / 2 (windowed sinc).
    float between(double offset) const;
    // Audio thread: analyses the history at a new onset and chooses the mode.
    void begin();
    void findPitch();
    void fitNoise();
    // Audio thread: the next sample of the continuation at full level.
    float next();

    const std::int64_t minLag, maxLag;    // pitch periods in samples
    const std::int64_t holdSamples, silentAfter, crossfade;
    const std::int64_t noiseWindow;       // samples of the prediction fit
    std::int64_t historyMask;
    std::unique_ptr<float[]> history;     // ring of what was passed on
    std::int64_t head = 0;                // samples written to history
    std::unique_ptr<float[]> missingScratch;
    std::unique_ptr<float[]> coarse;      // decimated history for the pitch search
    std::unique_ptr<double[]> scores;     // its normalised autocorrelation per lag
    std::unique_ptr<float[]> noiseShape;  // window of the prediction fit
    double noiseShapePower = 0.0;         // its sum of squares
    // The history's newest analysisLength samples in a row, and the
    // windowed stretch of them that the prediction filter is fitted to.
    std::int64_t analysisLength = 0;
    std::unique_ptr<float[]> analysis;
    std::unique_ptr<float[]> windowed;
    std::unique_ptr<float[]> kernel;      // interpolation taps per fraction

    // The concealment in progress.
    bool active = false;
    Mode mode = Mode::silent;
    std::int64_t onset = 0;     // history index of the first concealed sample
    std::int64_t elapsed = 0;   // samples since onset
    float weight = 0.0f;        // share of the continuation in the last sample
    float limit = 0.0f;         // peak of the continued sound
    double period = 0.0;        // in samples, with its fraction
    std::int64_t overlap = 0;   // samples of each join's overlap-add
    double pos = 0.0;           // history offset of the next repeated sample
    double jump = 0.0;          // how far the next join goes back
    double lpc[order] = {};
    float memory[order] = {};   // the prediction filter's last outputs, newest first
    float excitation = 0.0f;    // peak of the uniform noise that drives it
    std::uint32_t noiseState = 0x9e3779b9u;
};
