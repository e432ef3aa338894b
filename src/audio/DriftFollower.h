#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <zita-resampler/vresampler.h>

#include "net/JitterBuffer.h"

class Concealment;

// Follows the clock of one phone: reads slightly more or fewer samples from
// the jitter buffer than it plays and converts them to the block with a
// variable-ratio resampler, so that the queue stays at the buffer's target
// however far the phone's sample clock is from ours.
//
// The ratio comes from a second-order loop on the queue (samples written but
// not yet played, time-averaged by a two-pole low-pass) against the target:
// ratio = 1 + drift + kp x error, drift += ki x error x dt. It starts wide
// and switches to a narrow bandwidth once the queue has stayed near the
// target for a while; both the ratio and the drift estimate are held within
// +/-1000 ppm. Within a dead band of 0.25 ms around the target nothing is
// corrected, so a phone that needs no correction plays untouched (the
// resampler then only delays it by its half length). When the buffer's
// target moves, the loop's setpoint follows it at up to catchUpMsPerSecond
// and the ratio takes that slope on top (reading faster to drain the queue,
// slower to fill it), so the queue follows the target without a skip and
// the drift estimate is not disturbed by it. A new stream, a jump
// or an underrun restarts the loop from the last drift estimate it held
// while locked, and narrow if it had locked, so a phone that reconnects
// locks at once.
class DriftFollower {
  public:
    // Resampler half length in samples: the delay the follower adds.
    static constexpr unsigned halfLength = 8;
    // Most the drift estimate may be (phone clock against the reader's).
    static constexpr double maxCorrection = 1e-3;
    // How fast the queue follows a moving target: 4 ms per second is a
    // ratio 0.4 % off, 7 cents, inaudible on a voice for the seconds it
    // lasts. The buffer's target falls more slowly than this
    // (JitterTarget::fallMsPerSecond), so the queue keeps up with it.
    static constexpr double catchUpMsPerSecond = 4.0;
    static constexpr double deadBandMs = 0.25;
    // The loop holds the queue this far below the target: the sawtooth of
    // arriving packets then stays clear of the buffer's skip threshold.
    static constexpr double setpointMs = 0.2;

    // Loop bandwidths (natural frequency in Hz) and damping.
    static constexpr double wideHz = 0.15;
    static constexpr double narrowHz = 0.02;
    static constexpr double damping = 1.0;
    // Locked: the filtered error stayed within lockMs for lockSeconds.
    static constexpr double lockMs = 0.5;
    static constexpr double lockSeconds = 2.0;
    // Unlocked again when the filtered error leaves unlockMs.
    static constexpr double unlockMs = 2.0;
    // After a (re)start the loop waits this long before it measures.
    static constexpr double settleSeconds = 0.3;

    // rate in Hz; maxBlock: the largest count read() is called with.
    DriftFollower(double rate, std::int64_t maxBlock);
    DriftFollower(const DriftFollower&) = delete;
    DriftFollower& operator=(const DriftFollower&) = delete;

    // Audio thread (the jitter buffer's reader). Wait-free: no allocation,
    // no lock, no system call. Writes exactly count <= maxBlock floats to
    // out and publishes the phone's rate against the arrival clock (the
    // drift estimate times readerRate) to jb.clockRatio. With concealment,
    // what the buffer could not deliver is concealed before it is
    // resampled.
    void read(JitterBuffer& jb, float* out, std::int64_t count, Concealment* concealment = nullptr);

    // Audio thread. Wait-free: no allocation, no lock, no system call. The
    // next phone is a different one; its restarts begin from no drift
    // instead of the last phone's estimate.
    void forget();

    // Written by whoever knows the reader's clock (the engine, each cycle),
    // read by read(): reader samples per second of the arrival clock,
    // divided by the nominal rate (1: the sound card runs at exactly its
    // rate). Relaxed atomic.
    std::atomic<double> readerRate{1.0};

    // Any thread: the loop's drift estimate (phone clock against ours, in
    // ppm) and whether the loop is locked.
    std::atomic<double> ppm{0.0};
    std::atomic<bool> locked{false};

    const double rate;
    const std::int64_t maxBlock;

  private:
    // Audio thread: the loop starts over from goodDrift.
    void restart();
    // Audio thread: the resampler and staging forget their samples.
    void clear();

    VResampler resampler;
    // Samples taken from the jitter buffer that the resampler has not
    // consumed yet, at the front of staging.
    std::unique_ptr<float[]> staging;
    std::int64_t stagingSize;
    std::int64_t pending = 0;

    // Loop state, audio thread only; corrections are fractions (1e-6 = 1 ppm).
    double drift = 0.0;
    double goodDrift = 0.0;
    bool haveGood = false;   // goodDrift was found while locked
    double correction = 0.0; // the ratio's offset from 1 for the next block
    double setpoint = 0.0;   // queue the loop aims at, in samples
    bool haveSetpoint = false;
    double z1 = 0.0;
    double z2 = 0.0;
    double settle = settleSeconds; // seconds until the loop starts measuring
    double settleSum = 0.0;
    std::int64_t settleN = 0;
    bool narrow = false;
    double nearFor = 0.0; // seconds the filtered error has stayed within lockMs
    std::int64_t seenGen = -1;
    std::int64_t seenUnderruns = 0;
    std::int64_t seenJumps = 0;
    std::int64_t lastReadPos = 0; // jb.readPosition() after this follower's last read
};
