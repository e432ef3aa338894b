#pragma once

#include <cstdint>
#include <memory>

// The pitch period of a stretch of voice: the lag at which its normalised
// autocorrelation peaks, with the lag's fraction from a parabola through
// the peak (dsp/Parabola.h). The score, the normalised autocorrelation at
// that period, tells how periodic the stretch is (1: exactly); a silent
// stretch (mean square below silentPower) has no period and scores 0.
//
// The scratch is allocated by the constructor (before the engine starts);
// the searches are wait-free.
class PitchSearch {
  public:
    struct Pitch {
        double period = 0.0; // in samples, with its fraction; 0: none found
        double score = 0.0;
    };

    // The whole-range search runs on the signal decimated by this factor
    // (sums of as many samples), then refines the period at the full rate
    // around the best coarse lag.
    static constexpr std::int64_t decimation = 4;
    // A shorter period whose score is within this share of the best one
    // wins: a repetition wants the fundamental, not a multiple of it.
    static constexpr double fundamentalShare = 0.9;
    static constexpr double silentPower = 1e-12;

    // Main thread, before the engine starts: for periods of minLag
    // (at least 2) to maxLag samples, scored over at least minWindow samples.
    PitchSearch(std::int64_t minLag, std::int64_t maxLag, std::int64_t minWindow);
    PitchSearch(const PitchSearch&) = delete;
    PitchSearch& operator=(const PitchSearch&) = delete;

    // How far before its end search() reads for periods up to lagMax, and
    // the longest lagMax that `samples` before the end leave room for.
    static std::int64_t reach(std::int64_t lagMax);
    static std::int64_t longestLagIn(std::int64_t samples) {
        return (samples - 3 * decimation) / 2;
    }

    // Audio thread. Wait-free: no allocation, no lock, no system call. The
    // period of the samples before recent, at most lagMax (<= maxLag), over
    // the whole range: the shortest coarse lag whose score is a local peak
    // within fundamentalShare of the best, refined at the full rate on the
    // last period (at least minWindow samples). Reads reach(lagMax) samples
    // before recent.
    Pitch search(const float* recent, std::int64_t lagMax);

    // Audio thread. Wait-free: no allocation, no lock, no system call. The
    // period of the first samples of x (known of them) within a factor of
    // `change` of `before`, at the full rate, scored on the first `before`
    // samples (at least minWindow); none when x is too short for the range.
    Pitch near(const float* x, std::int64_t known, double before, double change) const;

  private:
    static std::int64_t coarseMaxLag(std::int64_t lagMax) { return lagMax / decimation + 1; }

    const std::int64_t minLag, maxLag, minWindow;
    std::unique_ptr<float[]> coarse;  // the decimated signal
    std::unique_ptr<double[]> scores; // its normalised autocorrelation per lag
};
