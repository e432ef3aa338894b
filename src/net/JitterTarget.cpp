#include "net/JitterTarget.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

std::int64_t samplesOf(double ms, double rate) {
    return static_cast<std::int64_t>(ms * rate / 1000.0);
}

} // namespace

JitterTarget::JitterTarget(double rate_, double jitterMs, double maxMs, std::int64_t limit)
    : rate(rate_), fixedTarget(std::min(samplesOf(jitterMs, rate_), limit)),
      maxTarget(std::clamp<std::int64_t>(samplesOf(maxMs, rate_), 0, limit)),
      currentTarget(fixedTarget > 0 ? fixedTarget
                                    : std::clamp<std::int64_t>(
                                          static_cast<std::int64_t>(rate * 0.005), 0, limit)),
      delayFloor(std::numeric_limits<double>::infinity()) {}

void JitterTarget::startStream() {
    delayFloor = std::numeric_limits<double>::infinity();
    timelineSeconds = 0.0;
    timelineEnd = 0;
    newestEnd = 0;
    previousNeed = -1.0;
    followed = -1.0;
    runLength = 0;
}

void JitterTarget::forgetPhone() {
    // Another phone: the last one's delay peaks say nothing of its link, and
    // its first estimate applies at once rather than falling from the last
    // phone's target.
    peakCount = 0;
    runLength = 0;
    estimated = false;
    offsetSum = 0.0;
    offsetWeight = 0.0;
    followed = -1.0;
}

// Receiver thread only. No allocation, no lock: a few passes over the bins.
bool JitterTarget::arrive(std::int64_t end, std::int64_t count, double arrivalSeconds,
                          double clockRatio, std::int64_t consumed) {
    // A packet that came after the reader had passed its end never reached
    // the ring: it is no arrival for the timeline, the percentile or the
    // peak detector, only a cost.
    const bool played = consumed >= end;
    // Arrival delay of the packet's last sample against the stream's own
    // timeline, advanced at the phone's rate as the reader estimates it, so
    // that a phone whose clock runs slow or fast does not look ever later or
    // earlier. The floor creeps up by 1 us per packet so that it follows
    // what drift remains.
    const double timeline =
        timelineSeconds + static_cast<double>(end - timelineEnd) / (rate * clockRatio);
    const double delay = arrivalSeconds - timeline;
    if (!played) {
        timelineSeconds = timeline;
        timelineEnd = end;
        if (delay < delayFloor) {
            delayFloor = delay;
        } else {
            delayFloor += 0.000001;
        }
    }
    if (fixedTarget != 0) {
        return false;
    }

    // Decaying histogram of the extra delay in 0.5 ms bins; the last bin
    // takes everything from 79.5 ms up. It forgets by time, not by packet
    // count, so that small and large packets see the same memory. So do the
    // costs, the offset and the counts of packets and audio beside it.
    constexpr int bins = histogramBins;
    if (count != forgetPacketLength) {
        forgetPacketLength = count;
        forgetFactor = std::exp(-static_cast<double>(count) / (rate * forgetSeconds));
    }
    for (double& cost : concealCost) {
        cost *= forgetFactor;
    }
    const double packetSeconds = static_cast<double>(count) / rate;
    audioSeconds = audioSeconds * forgetFactor + packetSeconds;
    packetWeight = packetWeight * forgetFactor + 1.0;
    offsetSum *= forgetFactor;
    offsetWeight *= forgetFactor;
    const double extraSeconds = delay - delayFloor;

    // The target the reader's queue is following: it moves no faster than
    // the drift follower takes it.
    if (followed < 0.0) {
        followed = static_cast<double>(currentTarget);
    } else {
        const double step =
            followMsPerSecond * std::max(0.0, arrivalSeconds - followedAt) * rate / 1000.0;
        followed = std::clamp(static_cast<double>(currentTarget), followed - step, followed + step);
    }
    followedAt = arrivalSeconds;
    price(end, count, extraSeconds, consumed);
    if (played) {
        return false;
    }

    for (double& weight : histogram) {
        weight *= forgetFactor;
    }
    const double extraHalfMs = extraSeconds * 2000.0;
    int bin = bins - 1;
    if (extraHalfMs < bins - 1) {
        bin = extraHalfMs > 0.0 ? static_cast<int>(extraHalfMs) : 0;
    }
    histogram[bin] += 1.0;
    histogramPackets += 1;
    notePeak(extraSeconds, arrivalSeconds, count);
    if (histogramPackets % 16 != 0) {
        return false;
    }

    // Every 16th packet: the upper edge of the bin holding the 98th
    // percentile, plus 1 ms, plus the current packet's length.
    double total = 0.0;
    for (double weight : histogram) {
        total += weight;
    }
    int percentileBin = bins - 1;
    double below = 0.0;
    for (int b = 0; b < bins - 1; ++b) {
        below += histogram[b];
        if (below >= percentile * total) {
            percentileBin = b;
            break;
        }
    }
    // The percentile rule's target: the priced one's limit, and what the
    // peak detector counts as late.
    const std::int64_t lastPercentile = histogramTarget;
    histogramTarget = std::min(
        maxTarget, std::max<std::int64_t>(
                       64, targetFor(static_cast<double>(percentileBin + 1) / 2000.0, count)));
    // A burst: the percentile's target leaps. Until it has held that long
    // (or come down), the target is the percentile's, so that after the
    // burst it comes down as the drift follower expects it: from where the
    // queue has settled, not while the burst's packets still pile up.
    if (static_cast<double>(histogramTarget - lastPercentile) > burstRiseMs * rate / 1000.0) {
        burstAt = arrivalSeconds;
    }
    // The priced target once the costs cover most of their memory (about 3
    // s of audio from the first packet) and most packets come with a
    // margin; until then, and without margins, the percentile rule's.
    const bool priceKnown = audioSeconds >= 0.8 * forgetSeconds &&
                            offsetWeight >= 0.5 * packetWeight &&
                            arrivalSeconds - burstAt >= forgetSeconds;
    const std::int64_t base =
        priceKnown ? std::min(pricedTarget(count), histogramTarget) : histogramTarget;
    std::int64_t wanted = std::max(base, heldTarget(arrivalSeconds, count));
    // Falling, the target moves no faster than the reader can follow it
    // without skipping; rising, and to the ceiling, at once.
    const std::int64_t current = std::min(maxTarget, currentTarget);
    if (estimated && wanted < current) {
        const double seconds = std::max(0.0, arrivalSeconds - targetSetAt);
        const auto fall = static_cast<std::int64_t>(fallMsPerSecond * seconds * rate / 1000.0);
        wanted = std::max(wanted, current - fall);
        if (wanted == current) {
            return false; // not yet a whole sample: the time counts on
        }
    }
    estimated = true;
    targetSetAt = arrivalSeconds;
    currentTarget = wanted;
    return true;
}

void JitterTarget::price(std::int64_t end, std::int64_t count, double extraSeconds,
                         std::int64_t consumed) {
    // What the packet needed: the target under which it would just have
    // come in time. The reader's margin to it (how far the reader was from
    // the first sample it waits for: the packet's own, or for a packet
    // after a gap the gap's) tells it, less the target the queue follows:
    // a queue one sample longer is a margin one sample wider. A packet the
    // reader already waits for (no margin) was late, by what its extra
    // delay says with the offset measured from the others. A margin beyond
    // what the reader would queue (it has not started, or is not reading)
    // says nothing of the reader. Nothing needs more than the percentile
    // rule's target for the packet's delay, so that a reader that does not
    // hold its queue where the target says cannot drive it up.
    const bool inOrder = end > newestEnd;
    const std::int64_t waitsFor =
        inOrder && newestEnd > 0 ? std::min(end - count, newestEnd) : end - count;
    const double due = extraSeconds + static_cast<double>(end - count - waitsFor) / rate;
    const auto most = static_cast<double>(targetFor(due, count));
    double need = most;
    const auto margin = static_cast<double>(waitsFor - consumed);
    const double plausible = followed + static_cast<double>(count) + rate * 0.008;
    if (consumed >= 0 && margin <= plausible) {
        if (margin > 0.0) {
            need = followed - margin;
            offsetSum += margin + due * rate - followed;
            offsetWeight += 1.0;
        } else {
            need = std::max(followed, due * rate - offset(count));
        }
        need = std::clamp(need + marginGuard(count), 0.0, most);
    }

    // What it cost under each target too short for it: the bins below
    // lateBins (bin b is a target of b + 1 half milliseconds).
    constexpr int bins = histogramBins;
    const double binSamples = rate * 0.0005;
    const int lateBins = static_cast<int>(
        std::clamp<double>(std::ceil(need / binSamples - 1.0), 0.0, static_cast<double>(bins)));
    if (inOrder) {
        // Awaited: the reader conceals until it comes, then restarts. Under
        // a target that the last packet in order had already overrun, the
        // reader is that much later already; this one adds what it is
        // later still.
        for (int b = 0; b < lateBins; ++b) {
            const double target = static_cast<double>(b + 1) * binSamples;
            const double lateness = need - target;
            const auto extra = static_cast<double>(
                lateness <= coastMs * rate / 1000.0 ? bridgeSamples : restartSamples);
            concealCost[b] +=
                (previousNeed > target ? std::max(0.0, need - previousNeed) : lateness + extra) /
                rate;
        }
        newestEnd = end;
        previousNeed = need;
    } else {
        // After a later packet: the reader played its place as a gap.
        for (int b = 0; b < lateBins; ++b) {
            concealCost[b] += static_cast<double>(count) / rate;
        }
    }
}

double JitterTarget::marginGuard(std::int64_t count) const {
    // A packet longer than a read block leaves a sawtooth in the queue that
    // the drift follower's loop does not hold still: three quarters of what
    // the packet adds beyond a block (none for packets of a block; tuned on
    // the replay's Gaussian and loss traces, 240-sample packets).
    return 0.75 * static_cast<double>(std::max<std::int64_t>(0, count - readBlock));
}

double JitterTarget::offset(std::int64_t count) const {
    // Before any margin, the one the percentile rule assumed: a target of
    // 1 ms and a packet beyond the extra delay it covers.
    const double assumed = -static_cast<double>(count) - rate * 0.001;
    constexpr double priorWeight = 16.0;
    return (offsetSum + priorWeight * assumed) / (offsetWeight + priorWeight);
}

std::int64_t JitterTarget::pricedTarget(std::int64_t count) const {
    // Only what a longer target could save counts: what even the
    // ceiling's target would cost (a stall beyond it) is the same under
    // every target.
    constexpr int bins = histogramBins;
    const double binSamples = rate * 0.0005;
    const int ceilingBin = static_cast<int>(std::clamp<double>(
        std::floor(static_cast<double>(maxTarget) / binSamples) - 1.0, 0.0, bins - 1));
    const double beyond = concealCost[ceilingBin];
    auto priced = static_cast<double>(maxTarget);
    for (int b = 0; b <= ceilingBin; ++b) {
        if (concealCost[b] - beyond <= concealBudget * audioSeconds) {
            priced = static_cast<double>(b + 1) * binSamples;
            break;
        }
    }
    // Never below what the percentile rule gave for its lowest bin.
    const std::int64_t lowest = std::max<std::int64_t>(64, targetFor(0.0005, count));
    return std::min(maxTarget, std::max(static_cast<std::int64_t>(priced), lowest));
}

std::int64_t JitterTarget::targetFor(double extraSeconds, std::int64_t count) const {
    return static_cast<std::int64_t>(rate * 0.001 +
                                     (extraSeconds * rate + static_cast<double>(count)));
}

void JitterTarget::notePeak(double extraSeconds, double now, std::int64_t count) {
    // A peak is an extra delay beyond the histogram's target (a packet that
    // late finds the reader starved) and more than twice what that target
    // covers (the target less one packet), so that the tail of ordinary
    // jitter, which the percentile leaves out on purpose, is not taken for
    // peaks.
    const double covered = static_cast<double>(histogramTarget - count) / rate;
    if (!estimated ||
        extraSeconds <= std::max(2.0 * covered, static_cast<double>(histogramTarget) / rate)) {
        runLength = 0;
        return;
    }
    // Only a run of minPeakPackets such arrivals in a row is a peak: a burst
    // or a stall holds packets back one after another, while a reordered or
    // lone late packet arrives among packets on time, and the percentile
    // weighs those.
    if (runLength == 0) {
        runStart = now;
        runHeight = 0.0;
    }
    runLength += 1;
    runHeight = std::max(runHeight, extraSeconds);
    if (runLength < minPeakPackets) {
        return;
    }
    if (peakCount > 0) {
        Peak& newest = peaks[peakCount - 1];
        if (runStart - newest.last <= peakMergeSeconds) {
            newest.last = now;
            newest.height = std::max(newest.height, runHeight);
            return;
        }
        if (runStart - newest.start > maxPeakPeriodSeconds) {
            peakCount = 0; // too long ago to recur with this one
        }
    }
    if (peakCount == maxPeaks) {
        std::copy(peaks + 1, peaks + maxPeaks, peaks);
        peakCount -= 1;
    }
    peaks[peakCount++] = {runStart, now, runHeight};
}

std::int64_t JitterTarget::heldTarget(double now, std::int64_t count) {
    if (peakCount < 2) {
        return 0;
    }
    double period = 0.0;
    for (int i = 1; i < peakCount; ++i) {
        period = std::max(period, peaks[i].start - peaks[i - 1].start);
    }
    if (now - peaks[peakCount - 1].last > 2.0 * period) {
        peakCount = 0; // the peaks have stopped
        return 0;
    }
    // A peak the ceiling cannot cover costs one dropout whatever the
    // target; holding the target for it would add delay and save nothing.
    // Late packets that go on for longer than maxPeakSeconds are no peak
    // but the link's state (reordering, say), which the percentile weighs.
    std::int64_t held = 0;
    int covered = 0;
    for (int i = 0; i < peakCount; ++i) {
        const std::int64_t needed = targetFor(peaks[i].height, count);
        if (needed <= maxTarget && peaks[i].last - peaks[i].start <= maxPeakSeconds) {
            held = std::max(held, needed);
            covered += 1;
        }
    }
    return covered >= 2 ? held : 0;
}
