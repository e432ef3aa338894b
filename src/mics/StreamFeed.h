#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <zita-resampler/vresampler.h>

#include "base/SpscRing.h"

// One capture stream's read of a ring of the singers' voices (VoiceRings: a
// singer's samples, or interleaved six-channel frames), which the
// receiver's audio thread writes at its own clock, at the clock of
// PipeWire's graph: it takes slightly more or fewer samples from the ring
// than it hands the stream and converts them with a variable-ratio
// resampler, so that what the ring holds stays near a target however far
// the two clocks are apart.
//
// The target is the stream's request plus two of the writer's blocks plus
// a margin: enough that a request always finds its samples whichever side
// comes first. The loop: error = (held - target) / (rate x correctSeconds),
// held low-passed over smoothSeconds; drift += error x dt / integralSeconds;
// ratio = 1 + drift + error, both within +/-maxCorrection, so that held
// settles on the target whatever the drift. It starts, and
// after running dry starts again, once the target is held, with silence
// until then; what the ring held before the first read is dropped, and
// so is what it holds beyond the target plus jumpFrames.
class StreamFeed {
  public:
    static constexpr unsigned halfLength = 16; // resampler half length
    static constexpr double maxCorrection = 1e-3;
    static constexpr double correctSeconds = 8.0;
    static constexpr double smoothSeconds = 2.0;
    static constexpr double integralSeconds = 30.0;
    static constexpr std::int64_t marginFrames = 64;
    // Held this far above the target, the excess is dropped at once.
    static constexpr std::int64_t jumpFrames = 4800;

    // ring: frames of `channels` interleaved samples (one consumer: this
    // feed); rate in Hz; maxFrames: the most read() is asked for at once;
    // lastBlock: the writer's last block length (VoiceRings::lastBlock).
    // Not real-time (allocates).
    StreamFeed(SpscRing<float>& ring, std::size_t channels, double rate, std::size_t maxFrames,
               const std::atomic<std::int64_t>& lastBlock);
    StreamFeed(const StreamFeed&) = delete;
    StreamFeed& operator=(const StreamFeed&) = delete;

    // The stream's thread (the ring's consumer). Wait-free: no allocation,
    // no lock, no system call. Writes frames (at most maxFrames) frames of
    // interleaved channels to out.
    void read(float* out, std::size_t frames);

    // Written by read(), any thread reads: times it ran dry, the ratio
    // offset it last read at (input per output, less 1), and the delay it
    // adds, in ms: from a sample's block entering the ring to its place in
    // the stream's buffer, as the stream counts time (what the ring holds
    // before a read, on average, and the resampler's half length; 0 until
    // it plays).
    std::atomic<std::int64_t> underruns{0};
    std::atomic<double> correction{0.0};
    std::atomic<double> delayMs{0.0};

    const std::size_t channels;
    const double rate;
    const std::size_t maxFrames;

  private:
    // Consumer. Frames the ring holds.
    std::size_t held() const { return ring.readable().size() / channels; }
    // Consumer. Moves n frames (no more than held()) into staging.
    void take(std::size_t n);
    // Consumer. Drops n frames (no more than held()).
    void drop(std::size_t n) { ring.release(n * channels); }

    SpscRing<float>& ring;
    const std::atomic<std::int64_t>& lastBlock;
    VResampler resampler;
    std::unique_ptr<float[]> staging; // interleaved, `pending` frames at its front
    std::size_t stagingFrames;
    std::size_t pending = 0;
    bool fresh = true;    // nothing read yet: drop what the ring holds
    bool playing = false; // the target was reached and the ring has not run dry
    double smoothed = 0.0;
    double drift = 0.0; // the loop's integral: the writer's clock against the stream's
};
