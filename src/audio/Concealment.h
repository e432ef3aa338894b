#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "dsp/PitchSearch.h"
#include "dsp/WindowedSinc.h"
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
//
// When the hole is a gap that the phone never filled and the buffer already
// holds what follows it (read() looks, without taking anything out), the end
// of a voiced hole of at most longestKnownHoleMs is known too: the first
// period after it repeats backward to the hole's end in the same way, at the
// same levels counted from that end and following the level's trend after
// it, and the two continuations are crossfaded across the middle of the
// hole. The concealment then meets the real samples in phase and in level
// and hands over to them without a crossfade. An underrun, or a gap whose
// end is not yet in the buffer, is concealed forward only.
//
// A voice's breath noise cannot be predicted: a repeated period carries its
// own noise, whose error adds to the noise it misses, where the best guess
// of the noise is none. So right at each edge of a voiced hole the
// continuation carries only its part below edgeLowPassHz (a zero-phase
// filter over the real samples and the continuation), and the rest comes in
// over crossfadeMs.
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
    // Longest hole whose end is looked for: a longer one fades to silence
    // and crossfades into what follows, as an underrun does.
    static constexpr double longestKnownHoleMs = 30.0;
    // The search for the period after a hole must reach at least this
    // factor beyond the one before it.
    static constexpr double pitchChange = 1.12;
    // A period after the hole near the one before it with this score is
    // taken without a search over the whole range.
    static constexpr double sureAbove = 0.85;
    static constexpr double edgeLowPassHz = 4000.0;
    static constexpr int edgeTaps = 95; // of the edges' low-pass filter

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

    // Cumulative, written by the audio thread, loaded by any thread: the
    // packets concealed, counted for each span of missing samples as its
    // length in packets of the stream's current size, rounded up (a span of
    // 64 samples is one, of 480 two), up to where the continuation has faded
    // to silence.
    std::atomic<std::int64_t> concealedPackets{0};

  private:
    enum class Mode { silent, voiced, noise };

    // A pitch-synchronous repetition of a stretch that ends where it
    // continues (the history before a hole, or the samples after it read
    // backward).
    struct Repetition {
        double period = 0.0;      // in samples, with its fraction
        std::int64_t overlap = 0; // samples of each join's overlap-add
        double pos = 0.0;         // source offset of the next repeated sample
        double jump = 0.0;        // how far the next join goes back
        std::int64_t periods = 3; // the most periods one join repeats
        float limit = 0.0f;       // peak of the continued sound
        void start(double lag);
    };

    // History sample at offset (< 0) from the first concealed sample.
    float past(std::int64_t offset) const {
        return history[static_cast<std::size_t>((onset + offset) & historyMask)];
    }
    // The samples after the hole read backward: offset -1 is the first one.
    float after(std::int64_t offset) const { return future[static_cast<std::size_t>(-1 - offset)]; }
    // Audio thread. The next sample of a repetition of source; done: the
    // samples it has made.
    template <class Source>
    float repeat(Repetition& r, const Source& source, std::int64_t done) const;
    // Audio thread: analyses the history at a new onset and chooses the mode.
    void begin();
    void findPitch();
    void fitNoise();
    // Audio thread: at the onset of a voiced gap whose end the buffer
    // already holds, from read offset `from`, prepares the backward
    // continuation from that end.
    void planEnd(const JitterBuffer& jb, std::int64_t from);
    // Audio thread: the voiced continuation's first samples, with the edge
    // filtered, into opening.
    void prepareOpening();
    // Audio thread: the next sample of the continuation at full level.
    float next();
    // Audio thread. The level of a continuation `done` samples from where
    // it starts.
    float levelAt(std::int64_t done) const;
    // Audio thread. process(), with the buffer it read from (nullptr: none)
    // when out[count - 1] is the last sample it delivered.
    void conceal(float* out, const float* missing, std::int64_t count, const JitterBuffer* jb);

    const std::int64_t minLag, maxLag; // pitch periods in samples
    const std::int64_t holdSamples, silentAfter, crossfade;
    const std::int64_t noiseWindow; // samples of the prediction fit
    // The pitch search over the history (periods minLag to maxLag, scored
    // over at least 2.5 ms) and over the samples after a gap.
    PitchSearch pitch;
    std::int64_t historyMask;
    std::unique_ptr<float[]> history; // ring of what was passed on
    std::int64_t head = 0;            // samples written to history
    std::unique_ptr<float[]> missingScratch;
    std::unique_ptr<float[]> noiseShape; // window of the prediction fit
    double noiseShapePower = 0.0;        // its sum of squares
    // The history's newest analysisLength samples in a row, and the
    // windowed stretch of them that the prediction filter is fitted to.
    std::int64_t analysisLength = 0;
    std::unique_ptr<float[]> analysis;
    std::unique_ptr<float[]> windowed;
    WindowedSinc sinc; // reads the history between samples

    // The samples the buffer holds after a gap, the backward continuation
    // made from them (element x - 1 is x samples before the hole's end, at
    // full level), and its length.
    const std::int64_t futureLength;
    std::unique_ptr<float[]> future;
    std::unique_ptr<float[]> reversed; // future, newest (its first) last
    std::unique_ptr<float[]> backward;
    std::int64_t packetSize; // the stream's packet length, for the count
    // The edges' low-pass taps, the share of the full band over the
    // crossfade from an edge, and the voiced continuation's first samples.
    std::unique_ptr<float[]> lowPass;
    std::unique_ptr<float[]> edgeRamp;
    std::int64_t openingLength = 0;
    std::unique_ptr<float[]> opening;
    std::unique_ptr<float[]> edgeScratch;
    std::unique_ptr<float[]> edgeInput; // an edge's samples in a row, to filter

    // The concealment in progress.
    bool active = false;
    Mode mode = Mode::silent;
    std::int64_t onset = 0;   // history index of the first concealed sample
    std::int64_t elapsed = 0; // samples since onset
    std::int64_t counted = 0; // its missing samples counted into concealedPackets
    float weight = 0.0f;      // share of the continuation in the last sample
    Repetition forth;         // the voiced continuation from the history
    // The hole's end, when known: its length from onset, the samples after
    // it and how many backward samples there are.
    bool endKnown = false;
    std::int64_t holeLength = 0;
    std::int64_t futureKnown = 0;
    std::int64_t backwardLength = 0;
    double lpc[order] = {};
    float memory[order] = {}; // the prediction filter's last outputs, newest first
    float excitation = 0.0f;  // peak of the uniform noise that drives it
    std::uint32_t noiseState = 0x9e3779b9u;
};
