#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "net/JitterTarget.h"

// Adaptive jitter buffer between one writer thread (the receiver) and one
// reader thread (the audio thread). Samples are placed by stream position;
// gaps are zero-filled, late packets dropped, and the queue target comes
// from the packets' arrival times (JitterTarget, which the writer owns).
class JitterBuffer {
  public:
    static constexpr std::int64_t size = 32768;

    // rate in Hz; jitterMs: fixed target (0 = adaptive, negative = stay at
    // 5 ms without adapting); maxMs: ceiling of the adaptive target. Both
    // must give a finite sample count that fits 64 bits. Both targets are
    // limited to half the ring (16384 samples), the most it can queue
    // without the writer overwriting unplayed audio; a negative ceiling
    // counts as 0, so that the target is never below zero.
    JitterBuffer(double rate, double jitterMs, double maxMs);
    JitterBuffer(const JitterBuffer&) = delete;
    JitterBuffer& operator=(const JitterBuffer&) = delete;

    // Receiver thread only. No allocation, no lock. position is the 32-bit
    // stream index of samples[0]; NaN and infinite samples are stored as 0.
    void write(std::uint32_t position, const float* samples, std::int64_t count,
               double arrivalSeconds);
    // Receiver thread only: the next write starts a new stream, of another
    // phone (the delay peaks are forgotten).
    void reset();

    // Audio thread only. Wait-free: no allocation, no lock, no system call.
    // Writes exactly count floats to out (nothing when count <= 0), never
    // outside them. With missing, also writes count shares of what the
    // stream did not deliver: 1 for a zero handed out in place of a sample
    // the phone never filled in time (a gap, a late packet, an underrun and
    // the buffering after it), the faded-away share (1 - factor) for the
    // samples of an underrun's fade-out and of the fade-in that ends it,
    // and 0 for everything else, including the buffering and fade-in before
    // a stream first plays and the fade-in after a jump.
    void read(float* out, std::int64_t count, float gain, float* missing = nullptr);
    // Audio thread only (the reader). Wait-free, changes nothing. What the
    // ring already holds behind a gap: `from` is a position relative to the
    // next one read() delivers (negative for the samples of the last read).
    // If that position holds a gap mark, gap counts the marks from it on (at
    // most maxGap) and, when the gap ends within them, the known samples
    // that follow it (written, not marked, below writeHead) are copied to
    // out, at most count of them, their number in known. Otherwise both are
    // 0. A late packet may still fill part of the gap before it is played.
    struct AfterGap {
        std::int64_t gap = 0;
        std::int64_t known = 0;
    };
    AfterGap afterGap(std::int64_t from, std::int64_t maxGap, float* out, std::int64_t count) const;
    // The reader's side, on the audio thread or, while no audio thread runs,
    // on the thread that stands in for it. Wait-free. Drops everything
    // queued, so that it is never played: playback starts again, with a
    // fade-in, once the target is queued anew.
    void discard();

    // Any thread. queuedMs: what the ring holds of the stream that the
    // reader has not consumed, at most `size` samples (682.7 ms at 48 kHz).
    double queuedMs() const;
    double targetMs() const;

    // Any thread. Wait-free: relaxed atomic loads (acquire for generation).
    // Stream positions count samples from the current stream's start.
    // writePosition: the end of the newest data the writer has published.
    // readPosition: how far the reader has consumed. The writer sets both
    // to 0 at a new stream.
    // queuedSamples: writePosition - readPosition as they are, not limited
    // like queuedMs: more than `size` when the writer has run that far
    // ahead, and below zero for a moment while a new stream starts.
    // targetSamples: the queue target, in samples. generation: the number
    // of streams begun; the writer raises it (acq_rel) after it has reset
    // both positions for a new stream.
    std::int64_t writePosition() const { return writeHead.load(std::memory_order_relaxed); }
    std::int64_t readPosition() const { return readPos.load(std::memory_order_relaxed); }
    std::int64_t queuedSamples() const {
        return writeHead.load(std::memory_order_relaxed) - readPos.load(std::memory_order_relaxed);
    }
    std::int64_t targetSamples() const { return target.load(std::memory_order_relaxed); }
    std::int64_t generation() const { return streams.load(std::memory_order_acquire); }
    // Any thread: the targets as the constructor converted them, in samples
    // (JitterTarget::fixedTarget, JitterTarget::maxTarget).
    std::int64_t fixedTarget() const { return estimator.fixedTarget; }
    std::int64_t maxTarget() const { return estimator.maxTarget; }

    // Cumulative counters, never reset. Any thread may load them.
    std::atomic<std::int64_t> packets{0};
    std::atomic<std::int64_t> lostSamples{0};
    std::atomic<std::int64_t> late{0};
    std::atomic<std::int64_t> underruns{0};
    std::atomic<std::int64_t> packetFrames{0};
    // Reader-written: samples dropped to catch up (single skips and jumps),
    // and the number of jumps.
    std::atomic<std::int64_t> skipped{0};
    std::atomic<std::int64_t> jumps{0};
    // Reader-written: phone samples per receiver sample, as the reader's
    // drift compensation estimates it (1 without one). The target estimator
    // measures arrivals against the stream's timeline at this rate.
    std::atomic<double> clockRatio{1.0};

    const double rate;

  private:
    // The positions (see the accessors above). writeHead: writer-stored,
    // with release after the samples it covers; readPos: reader-stored, and
    // set to 0 by the writer at a new stream (the reader publishes with a
    // compare-and-swap so that it never overwrites that 0); streams: the
    // generation; target: writer-stored copy of the estimator's target.
    std::atomic<std::int64_t> writeHead{0};
    std::atomic<std::int64_t> readPos{0};
    std::atomic<std::int64_t> streams{0};
    std::atomic<std::int64_t> target{0};

    // Ring of relaxed atomic cells (float bits), so that the writer's stores
    // and the reader's loads never race.
    std::unique_ptr<std::atomic<std::uint32_t>[]> ring;

    // Writer-private: the stream's first position (unwrapped; none before
    // the first packet and after reset), the end of its newest data
    // relative to that, and the target estimator.
    std::optional<std::int64_t> base;
    std::int64_t lastEnd = 0;
    JitterTarget estimator;

    // Reader-private.
    std::int64_t readHead = 0;
    bool started = false;
    std::int64_t seenGen = 0;
    std::int64_t fadeIn = 0;
    bool starving = false; // an underrun happened and its fade-in is not over
};
