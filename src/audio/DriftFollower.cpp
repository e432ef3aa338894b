#include "audio/DriftFollower.h"

#include "audio/Concealment.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace {

// Samples kept in staging beyond what the next block is expected to take.
constexpr std::int64_t reserve = 2;
// The low-pass on the queue runs this many times faster than the loop.
constexpr double filterFactor = 15.0;

double clampCorrection(double c) {
    return std::clamp(c, -DriftFollower::maxCorrection, DriftFollower::maxCorrection);
}

// Most the ratio may be off 1: the drift and the catch-up slope together.
constexpr double maxRatioOffset =
    DriftFollower::maxCorrection + DriftFollower::catchUpMsPerSecond / 1000.0;

void take(JitterBuffer& jb, float* out, std::int64_t n, Concealment* concealment) {
    if (concealment != nullptr) {
        concealment->read(jb, out, n);
    } else {
        jb.read(out, n, 1.0f);
    }
}

} // namespace

DriftFollower::DriftFollower(double rate_, std::int64_t maxBlock_)
    : rate(rate_), maxBlock(maxBlock_),
      stagingSize(maxBlock_ + maxBlock_ / 128 + 4 * halfLength + 16) {
    staging = std::make_unique<float[]>(static_cast<std::size_t>(stagingSize));
    resampler.setup(1.0, 1, halfLength);
    clear();
}

// Audio thread (and the constructor). Wait-free: no allocation, no lock.
void DriftFollower::clear() {
    resampler.reset();
    // Half the filter length less one of zeros first: the first sample
    // taken from the buffer is then the first one played, after the
    // resampler has seen the samples that follow it.
    resampler.inp_count = static_cast<unsigned>(resampler.inpsize() / 2 - 1);
    resampler.inp_data = nullptr;
    resampler.out_count = 1u << 20;
    resampler.out_data = nullptr;
    resampler.process();
    pending = 0;
}

void DriftFollower::restart() {
    drift = goodDrift;
    correction = drift;
    // With a drift found for this phone the loop goes on narrow: a jump or
    // a stall says nothing about the clocks. It widens again if the new
    // start leaves the queue far from the target.
    narrow = haveGood;
    settle = settleSeconds;
    settleSum = 0.0;
    settleN = 0;
    nearFor = 0.0;
    haveSetpoint = false;
}

void DriftFollower::forget() {
    goodDrift = 0.0;
    haveGood = false;
    restart();
}

// Audio thread. Wait-free: no allocation, no lock, no system call. O(count).
void DriftFollower::read(JitterBuffer& jb, float* out, std::int64_t count,
                         Concealment* concealment) {
    const std::int64_t gen = jb.generation();
    const std::int64_t underruns = jb.underruns.load(std::memory_order_relaxed);
    const std::int64_t jumps = jb.jumps.load(std::memory_order_relaxed);
    // Someone else read the buffer meanwhile (the engine empties it while
    // there is no output), or a new stream began: what the resampler still
    // holds is from before, and must not be played.
    const bool elsewhere = gen == seenGen && jb.readPosition() != lastReadPos;
    if (gen != seenGen || elsewhere) {
        clear();
    }
    if (gen != seenGen || elsewhere || underruns != seenUnderruns || jumps != seenJumps) {
        seenGen = gen;
        seenUnderruns = underruns;
        seenJumps = jumps;
        restart();
    }

    // The writer's delay estimator follows the drift this loop believes in,
    // also while it restarts.
    jb.clockRatio.store((1.0 + drift) * readerRate.load(std::memory_order_relaxed),
                        std::memory_order_relaxed);

    // One output sample takes 1 + correction input samples.
    resampler.set_rratio(1.0 / (1.0 + correction));
    const std::int64_t posBefore = jb.readPosition();
    const auto expected =
        static_cast<std::int64_t>(std::ceil(static_cast<double>(count) * (1.0 + correction)));
    std::int64_t want = std::min(expected + reserve - pending, stagingSize - pending);
    if (want > 0) {
        take(jb, staging.get() + pending, want, concealment);
        pending += want;
    }
    resampler.out_count = static_cast<unsigned>(count);
    resampler.out_data = out;
    for (int round = 0;; ++round) {
        resampler.inp_count = static_cast<unsigned>(pending);
        resampler.inp_data = staging.get();
        resampler.process();
        const auto left = static_cast<std::int64_t>(resampler.inp_count);
        std::memmove(staging.get(), staging.get() + (pending - left),
                     static_cast<std::size_t>(left) * sizeof(float));
        pending = left;
        if (resampler.out_count == 0) {
            break;
        }
        // Only the first block (the resampler filling up) or a sudden ratio
        // change takes more than expected; a bounded top-up covers it.
        want = std::min<std::int64_t>(resampler.out_count + reserve, stagingSize - pending);
        if (round == 4 || want <= 0) {
            std::fill(resampler.out_data, resampler.out_data + resampler.out_count, 0.0f);
            break;
        }
        take(jb, staging.get() + pending, want, concealment);
        pending += want;
    }

    lastReadPos = jb.readPosition();
    // The loop runs only while the buffer plays.
    if (lastReadPos == posBefore || jb.underruns.load(std::memory_order_relaxed) != seenUnderruns) {
        return;
    }
    const double dt = static_cast<double>(count) / rate;
    const double queued = static_cast<double>(jb.queuedSamples() + pending);
    // The setpoint follows the target at up to catchUpMsPerSecond; its
    // slope goes into the ratio as it is, outside the loop.
    const double goal = static_cast<double>(jb.targetSamples()) - setpointMs * rate / 1000.0;
    const double step = catchUpMsPerSecond / 1000.0 * rate * dt;
    double slope = 0.0;
    if (!haveSetpoint || settle > 0.0) {
        setpoint = goal;
        haveSetpoint = true;
    } else {
        const double moved = std::clamp(goal - setpoint, -step, step);
        setpoint += moved;
        slope = -moved / (rate * dt);
    }
    const double error = queued - setpoint;
    // The buffer's first target comes after 16 packets and its start may
    // have queued up to a packet more: let that settle, and start the
    // low-pass from the mean error of the settling time's second half, so
    // that the sawtooth of arriving packets does not kick the loop.
    if (settle > 0.0) {
        settle -= dt;
        if (settle < settleSeconds / 2.0) {
            settleSum += error;
            settleN += 1;
        }
        if (settle > 0.0 || settleN == 0) {
            return;
        }
        z1 = settleSum / static_cast<double>(settleN);
        z2 = z1;
    }
    const double hz = narrow ? narrowHz : wideHz;
    const double a = std::min(1.0, 2.0 * std::numbers::pi * hz * filterFactor * dt);
    z1 += a * (error - z1);
    z2 += a * (z1 - z2);

    const double band = deadBandMs * rate / 1000.0;
    double e = 0.0;
    if (z2 > band) {
        e = z2 - band;
    } else if (z2 < -band) {
        e = z2 + band;
    }
    const double wn = 2.0 * std::numbers::pi * hz;
    drift = clampCorrection(drift + wn * wn / rate * e * dt);
    correction = std::clamp(clampCorrection(drift + 2.0 * damping * wn / rate * e) + slope,
                            -maxRatioOffset, maxRatioOffset);

    const double magnitudeMs = std::fabs(z2) * 1000.0 / rate;
    // Near the target for long enough: the drift has been found.
    if (magnitudeMs < lockMs) {
        nearFor += dt;
    } else {
        nearFor = 0.0;
    }
    if (!narrow && nearFor >= lockSeconds) {
        // The queue has held still: the ratio it holds still at is the
        // phone's rate, proportional part included. Taking it over whole
        // keeps the narrow loop from starting with the wide one's share.
        // The setpoint's slope is the target's doing, not the clocks'.
        narrow = true;
        drift = clampCorrection(correction - slope);
    } else if (narrow && magnitudeMs > unlockMs) {
        narrow = false;
    }
    if (narrow) {
        goodDrift = drift;
        haveGood = true;
    }
    locked.store(narrow, std::memory_order_relaxed);
    ppm.store(drift * 1e6, std::memory_order_relaxed);
}
