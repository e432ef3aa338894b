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
    runLength = 0;
}

void JitterTarget::forgetPhone() {
    // Another phone: the last one's delay peaks say nothing of its link, and
    // its first estimate applies at once rather than falling from the last
    // phone's target.
    peakCount = 0;
    runLength = 0;
    estimated = false;
}

// Receiver thread only. No allocation, no lock: one pass over the histogram,
// and a second pass every 16th packet.
bool JitterTarget::arrive(std::int64_t end, std::int64_t count, double arrivalSeconds,
                          double clockRatio) {
    // Arrival delay of the packet's last sample against the stream's own
    // timeline, advanced at the phone's rate as the reader estimates it, so
    // that a phone whose clock runs slow or fast does not look ever later or
    // earlier. The floor creeps up by 1 us per packet so that it follows
    // what drift remains.
    timelineSeconds += static_cast<double>(end - timelineEnd) / (rate * clockRatio);
    timelineEnd = end;
    const double delay = arrivalSeconds - timelineSeconds;
    if (delay < delayFloor) {
        delayFloor = delay;
    } else {
        delayFloor += 0.000001;
    }
    if (fixedTarget != 0) {
        return false;
    }

    // Decaying histogram of the extra delay in 0.5 ms bins; the last bin
    // takes everything from 79.5 ms up. It forgets by time, not by packet
    // count, so that small and large packets see the same memory.
    constexpr int bins = histogramBins;
    if (count != forgetPacketLength) {
        forgetPacketLength = count;
        forgetFactor = std::exp(-static_cast<double>(count) / (rate * forgetSeconds));
    }
    for (double& weight : histogram) {
        weight *= forgetFactor;
    }
    const double extraSeconds = delay - delayFloor;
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
    histogramTarget = std::min(
        maxTarget, std::max<std::int64_t>(
                       64, targetFor(static_cast<double>(percentileBin + 1) / 2000.0, count)));
    std::int64_t wanted = std::max(histogramTarget, heldTarget(arrivalSeconds, count));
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
