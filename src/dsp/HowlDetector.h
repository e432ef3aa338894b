#pragma once

#include <array>
#include <cstdint>

// Finds acoustic feedback ("howl") in one voice as it builds up, from a
// short-time spectrum every hop: a 4096-point Hann window (85 ms at 48 kHz,
// bins 11.7 Hz apart, so peaks 20 Hz apart at 2 kHz stay apart) moved on by
// 384 samples (8 ms: six detectors, one per 64-frame cycle). A spectral peak counts as a howl
// candidate when it stands out of the spectrum in the three ways the feedback literature uses
// (peak-to-average, peak-to-neighbour and peak-to-harmonic power ratios),
// and as a howl when, besides, it has stood still in frequency and grown
// steadily over the last four segments of four hops each (128 ms, longer than
// the window, so that a tone that merely starts does not count), without
// slowing down as a swelling note does: sung notes have harmonics and
// vibrato and do not keep growing; a steady tone never grows. docs/feedback.md gives the
// thresholds and the figures that chose them.
class HowlDetector {
  public:
    static constexpr std::int64_t size = 4096;
    static constexpr std::int64_t hop = 384;
    static constexpr int segments = 4;      // growth is checked over these
    static constexpr int segmentHops = 4;   // hops per growth segment (32 ms)
    static constexpr int maxCandidates = 4; // strongest peaks looked at per hop
    static constexpr float lowHz = 150.0f;  // analysed band
    static constexpr float highHz = 10000.0f;
    static constexpr float paprDb = 10.0f;    // peak over the band's mean power
    static constexpr int spread = 8;          // bins (94 Hz): one peak per this many
    static constexpr float pnprDb = 15.0f;    // peak over its neighbours 94..141 Hz away
    static constexpr float phprDb = 10.0f;    // peak over its 2nd, 3rd and half harmonics
    static constexpr float floorDb = -70.0f;  // quieter peaks (dBFS as a sine) are ignored
    static constexpr float minRiseDb = 1.0f;  // per segment: a howl keeps growing...
    static constexpr float maxRiseDb = 15.0f; // ...but not by leaps (an onset)
    static constexpr float keepRate = 0.75f;  // newest rise over the oldest: not slowing
    static constexpr int candidateHops = 4;   // hops a peak must stand out, still, to count
    static constexpr int steadyHops = 6;      // hops a loud peak must stand out, still...
    static constexpr float steadyDb = -45.0f; // ...at this level or more, to be worth a trial

    struct Peak {
        float hz = 0.0f;      // interpolated frequency
        float levelDb = 0.0f; // dBFS of a sine of that peak
        bool howl = false;    // also grew steadily: feedback
        bool steady = false;  // loud and standing still for steadyHops: maybe feedback
    };

    // Makes the FFT plan (shared by all detectors) and the buffers. Not
    // real-time; any thread.
    explicit HowlDetector(double sampleRate);
    ~HowlDetector();
    HowlDetector(const HowlDetector&) = delete;
    HowlDetector& operator=(const HowlDetector&) = delete;

    // Audio thread. Wait-free. Samples until the next analysis is due.
    std::int64_t untilHop() const { return hop - filled; }
    // Audio thread. Wait-free. Adds n <= untilHop() samples; when the hop
    // is complete, analyses and returns true: peaks() then holds this hop's
    // candidates (strongest first).
    bool write(const float* samples, std::int64_t n);
    // Audio thread. Wait-free. Forgets the signal and the history.
    void clear();
    // Shifts the first analysis by n samples (0 <= n < hop), so that the
    // analyses of several detectors fall into different audio cycles.
    void offsetHop(std::int64_t n) { filled = n % hop; }

    const Peak* peaks() const { return found.data(); }
    int peakCount() const { return foundCount; }
    float binHz() const { return rate / static_cast<float>(size); }

  private:
    void analyse();
    float levelAt(int historyAgo, int bin) const; // dB, max over bin +-1

    struct Track {
        int bin = 0;
        int first = 0; // bin where it began
        int hops = 0;  // consecutive hops it stood out
        std::int64_t last = -1;
    };

    float rate;
    int lowBin, highBin, bandBins;
    float* ring;               // the last `size` samples
    float* window;             // Hann
    float* in;                 // windowed frame (FFTW-aligned)
    void* out;                 // size/2 + 1 complex bins (FFTW-aligned)
    float* power;              // this hop's power spectrum up to the band's top and its neighbours
    float* history;            // band power of the last segments * segmentHops + 1 hops
    std::int64_t writePos = 0; // samples written to ring, total
    std::int64_t lastSound = -size - 1; // position of the last sample above -120 dBFS
    std::int64_t filled = 0;            // samples into the current hop
    std::int64_t hops = 0;              // analyses done
    std::array<Track, 8> tracks{};
    std::array<Peak, maxCandidates> found{};
    int foundCount = 0;
};
