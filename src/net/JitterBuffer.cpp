#include "net/JitterBuffer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace {

constexpr std::int64_t mask = JitterBuffer::size - 1;
static_assert((JitterBuffer::size & mask) == 0, "the ring length must be a power of two");
// The audio thread's side must never fall back to a lock inside an atomic.
static_assert(std::atomic<std::int64_t>::is_always_lock_free &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the jitter buffer's atomics must be lock-free");
static_assert(std::atomic<double>::is_always_lock_free, "the clock ratio must be lock-free");

// Longest queue target the ring can hold: beyond this the writer would
// overwrite samples the reader has not played yet, and the reader would
// deliver audio from the wrong stream positions.
constexpr std::int64_t targetLimit = JitterBuffer::size / 2;

// Samples faded in after every start or jump.
constexpr std::int64_t fadeLength = 96;

constexpr std::uint32_t exponentBits = 0x7f800000u;
// A gap's ring slots hold this NaN, which no stored sample can be (see
// storedBits): the reader hands out 0 for it and knows the sample missing.
constexpr std::uint32_t gapBits = 0x7fc00001u;

// Float bits of a sample as it is stored: NaN and infinities become 0.0 so
// that one bad datagram cannot poison the voice chain or the mix.
std::uint32_t storedBits(float sample) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(sample);
    return (bits & exponentBits) == exponentBits ? 0u : bits;
}

std::int64_t samplesOf(double ms, double rate) {
    return static_cast<std::int64_t>(ms * rate / 1000.0);
}

} // namespace

JitterBuffer::JitterBuffer(double rate_, double jitterMs, double maxMs)
    : rate(rate_), fixedTarget(std::min(samplesOf(jitterMs, rate_), targetLimit)),
      maxTarget(std::clamp<std::int64_t>(samplesOf(maxMs, rate_), 0, targetLimit)),
      ring(new std::atomic<std::uint32_t>[size]), dMin(std::numeric_limits<double>::infinity()) {
    for (std::int64_t i = 0; i < size; ++i) {
        ring[i].store(0, std::memory_order_relaxed);
    }
    target.store(fixedTarget > 0 ? fixedTarget
                                 : std::clamp<std::int64_t>(static_cast<std::int64_t>(rate * 0.005),
                                                            0, targetLimit),
                 std::memory_order_relaxed);
}

void JitterBuffer::reset() {
    base.reset();
    // Another phone: the last one's delay peaks say nothing of its link, and
    // its first estimate applies at once rather than falling from the last
    // phone's target.
    peakCount = 0;
    run = 0;
    estimated = false;
}

// Receiver thread only. No allocation, no lock: O(count) plus one pass over
// the histogram, and a second pass every 16th packet.
void JitterBuffer::write(std::uint32_t position, const float* samples, std::int64_t count,
                         double arrivalSeconds) {
    count = std::max<std::int64_t>(count, 0);
    // Unwrap the 32-bit position against the end of the newest data by the
    // signed 32-bit difference, so that a packet older than the stream's
    // first one and a stream longer than 2^32 samples both stay in place.
    // More than one second before or after the newest data is a new stream.
    auto e = static_cast<std::int64_t>(position);
    bool newStream = !base.has_value();
    if (!newStream) {
        const std::int64_t newest = *base + lastEnd;
        const auto ahead =
            static_cast<std::int32_t>(position - static_cast<std::uint32_t>(newest));
        e = newest + ahead;
        const std::int64_t rel = e - *base;
        const auto second = static_cast<std::int64_t>(rate);
        newStream = rel < lastEnd - second || rel > lastEnd + second;
    }
    if (newStream) {
        // The ring is not cleared: the reader only reaches positions below
        // writeHead, and every one of those has been stored by this stream
        // (samples or gap marks) before writeHead covers it. A new stream
        // thus costs what an ordinary packet costs.
        base = e;
        lastEnd = 0;
        dMin = std::numeric_limits<double>::infinity();
        timeline = 0.0;
        timelineEnd = 0;
        run = 0;
        writeHead.store(0, std::memory_order_release);
        readPos.store(0, std::memory_order_relaxed);
        generation.fetch_add(1, std::memory_order_acq_rel);
    }

    const std::int64_t start = e - *base;
    const std::int64_t end = start + count;
    packets.fetch_add(1, std::memory_order_relaxed);
    packetFrames.store(count, std::memory_order_relaxed);

    if (readPos.load(std::memory_order_relaxed) >= end) {
        late.fetch_add(1, std::memory_order_relaxed);
        return;
    }

    // Zero-fill a gap. A gap longer than the ring clears every slot once.
    const std::int64_t wh = writeHead.load(std::memory_order_relaxed);
    if (wh < start) {
        lostSamples.fetch_add(start - wh, std::memory_order_relaxed);
        for (std::int64_t k = std::max(wh, start - size); k < start; ++k) {
            ring[k & mask].store(gapBits, std::memory_order_relaxed);
        }
    }
    for (std::int64_t i = 0; i < count; ++i) {
        ring[(start + i) & mask].store(storedBits(samples[i]), std::memory_order_relaxed);
    }
    // Publish the samples: the reader loads writeHead with acquire.
    if (wh < end) {
        writeHead.store(end, std::memory_order_release);
    }
    lastEnd = std::max(lastEnd, end);

    // Arrival delay of the packet's last sample against the stream's own
    // timeline, advanced at the phone's rate as the reader estimates it, so
    // that a phone whose clock runs slow or fast does not look ever later or
    // earlier. The floor creeps up by 1 us per packet so that it follows
    // what drift remains.
    timeline += static_cast<double>(end - timelineEnd) /
                (rate * clockRatio.load(std::memory_order_relaxed));
    timelineEnd = end;
    const double d = arrivalSeconds - timeline;
    if (d < dMin) {
        dMin = d;
    } else {
        dMin += 0.000001;
    }
    if (fixedTarget != 0) {
        return;
    }

    // Decaying histogram of the extra delay in 0.5 ms bins; the last bin
    // takes everything from 79.5 ms up. It forgets by time, not by packet
    // count, so that small and large packets see the same memory.
    constexpr int bins = 160;
    if (count != forgetCount) {
        forgetCount = count;
        forget = std::exp(-static_cast<double>(count) / (rate * forgetSeconds));
    }
    for (double& h : hist) {
        h *= forget;
    }
    const double extraSeconds = d - dMin;
    const double extra = extraSeconds * 2000.0;
    int bin = bins - 1;
    if (extra < bins - 1) {
        bin = extra > 0.0 ? static_cast<int>(extra) : 0;
    }
    hist[bin] += 1.0;
    histN += 1;
    notePeak(extraSeconds, arrivalSeconds, count);
    if (histN % 16 != 0) {
        return;
    }

    // Every 16th packet: the upper edge of the bin holding the 98th
    // percentile, plus 1 ms, plus the current packet's length.
    double total = 0.0;
    for (double h : hist) {
        total += h;
    }
    int j = bins - 1;
    double running = 0.0;
    for (int b = 0; b < bins - 1; ++b) {
        running += hist[b];
        if (running >= percentile * total) {
            j = b;
            break;
        }
    }
    level = std::min(maxTarget, std::max<std::int64_t>(
                                    64, targetFor(static_cast<double>(j + 1) / 2000.0, count)));
    std::int64_t wanted = std::max(level, heldTarget(arrivalSeconds, count));
    // Falling, the target moves no faster than the reader can follow it
    // without skipping; rising, and to the ceiling, at once.
    const std::int64_t now = std::min(maxTarget, target.load(std::memory_order_relaxed));
    if (estimated && wanted < now) {
        const double seconds = std::max(0.0, arrivalSeconds - targetAt);
        const auto fall = static_cast<std::int64_t>(fallMsPerSecond * seconds * rate / 1000.0);
        wanted = std::max(wanted, now - fall);
        if (wanted == now) {
            return; // not yet a whole sample: the time counts on
        }
    }
    estimated = true;
    targetAt = arrivalSeconds;
    target.store(wanted, std::memory_order_relaxed);
}

std::int64_t JitterBuffer::targetFor(double extraSeconds, std::int64_t count) const {
    return static_cast<std::int64_t>(rate * 0.001 +
                                     (extraSeconds * rate + static_cast<double>(count)));
}

void JitterBuffer::notePeak(double extraSeconds, double now, std::int64_t count) {
    // A peak is an extra delay beyond the histogram's target (a packet that
    // late finds the reader starved) and more than twice what that target
    // covers (the target less one packet), so that the tail of ordinary
    // jitter, which the percentile leaves out on purpose, is not taken for
    // peaks.
    const double covered = static_cast<double>(level - count) / rate;
    if (!estimated || extraSeconds <= std::max(2.0 * covered, static_cast<double>(level) / rate)) {
        run = 0;
        return;
    }
    // Only a run of minPeakPackets such arrivals in a row is a peak: a burst
    // or a stall holds packets back one after another, while a reordered or
    // lone late packet arrives among packets on time, and the percentile
    // weighs those.
    if (run == 0) {
        runStart = now;
        runHeight = 0.0;
    }
    run += 1;
    runHeight = std::max(runHeight, extraSeconds);
    if (run < minPeakPackets) {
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

std::int64_t JitterBuffer::heldTarget(double now, std::int64_t count) {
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
        const std::int64_t t = targetFor(peaks[i].height, count);
        if (t <= maxTarget && peaks[i].last - peaks[i].start <= maxPeakSeconds) {
            held = std::max(held, t);
            covered += 1;
        }
    }
    return covered >= 2 ? held : 0;
}

// Audio thread. Wait-free: no allocation, no lock, no system call. O(count).
void JitterBuffer::read(float* out, std::int64_t count, float gain, float* missing) {
    if (count <= 0) {
        return;
    }
    const std::int64_t g = generation.load(std::memory_order_acquire);
    if (g != seenGen) {
        seenGen = g;
        readHead = 0;
        started = false;
        starving = false;
        readPos.store(0, std::memory_order_relaxed);
    }
    // readPos as this thread last published it; a new stream sets it to 0.
    std::int64_t published = readHead;

    // While the writer starts a new stream that this call has not seen yet,
    // writeHead may already be below readHead: treat that as empty.
    std::int64_t avail =
        std::max<std::int64_t>(0, writeHead.load(std::memory_order_acquire) - readHead);
    // Never below zero, so that no count below can turn negative and index
    // outside out.
    const std::int64_t tgt = std::max<std::int64_t>(0, target.load(std::memory_order_relaxed));
    const std::int64_t need = tgt + count;

    if (!started) {
        if (avail < need) {
            std::fill(out, out + count, 0.0f);
            if (missing != nullptr) {
                std::fill(missing, missing + count, starving ? 1.0f : 0.0f);
            }
            return;
        }
        started = true;
        fadeIn = 0;
    }

    // Catch up when too much has piled up: jump over all of the excess, or
    // drop a single sample.
    const std::int64_t excess = avail - need;
    const auto maxExcess = static_cast<std::int64_t>(rate * 0.008);
    const std::int64_t skipAbove = tgt <= 127 ? 64 : tgt / 2;
    if (excess > maxExcess) {
        readHead += excess;
        avail -= excess;
        fadeIn = 0;
        skipped.fetch_add(excess, std::memory_order_relaxed);
        jumps.fetch_add(1, std::memory_order_relaxed);
    } else if (excess > skipAbove) {
        readHead += 1;
        avail -= 1;
        skipped.fetch_add(1, std::memory_order_relaxed);
    }

    const std::int64_t n = std::clamp<std::int64_t>(avail, 0, count);
    for (std::int64_t i = 0; i < n; ++i) {
        float factor = gain;
        float faded = 0.0f;
        if (fadeIn < fadeLength) {
            const float f = static_cast<float>(fadeIn) / static_cast<float>(fadeLength);
            factor = f * gain;
            faded = starving ? 1.0f - f : 0.0f;
            fadeIn += 1;
        }
        const std::uint32_t bits = ring[(readHead + i) & mask].load(std::memory_order_relaxed);
        const bool gap = bits == gapBits;
        out[i] = gap ? 0.0f : factor * std::bit_cast<float>(bits);
        if (missing != nullptr) {
            missing[i] = gap ? 1.0f : faded;
        }
    }
    if (fadeIn >= fadeLength) {
        starving = false;
    }

    if (avail < count) {
        // Starved: fade out what was delivered, silence the rest and buffer
        // again until target + one block is queued.
        const std::int64_t m = std::min<std::int64_t>(n, fadeLength);
        for (std::int64_t i = 0; i < m; ++i) {
            const float f = static_cast<float>(m - i) / static_cast<float>(m);
            out[n - m + i] *= f;
            if (missing != nullptr) {
                missing[n - m + i] = 1.0f - (1.0f - missing[n - m + i]) * f;
            }
        }
        std::fill(out + n, out + count, 0.0f);
        if (missing != nullptr) {
            std::fill(missing + n, missing + count, 1.0f);
        }
        underruns.fetch_add(1, std::memory_order_relaxed);
        started = false;
        starving = true;
    }

    readHead += n;
    // Publish the consumed position unless the writer has started a new
    // stream meanwhile (it set readPos to 0): the old stream's position
    // would make the new stream's first packets look late.
    readPos.compare_exchange_strong(published, readHead, std::memory_order_relaxed);
}

// Audio thread only. Wait-free: no allocation, no lock, no system call.
// O(maxGap + count).
JitterBuffer::AfterGap JitterBuffer::afterGap(std::int64_t from, std::int64_t maxGap, float* out,
                                              std::int64_t count) const {
    AfterGap result;
    // A new stream that read() has not seen yet: readHead is the old one's.
    if (generation.load(std::memory_order_acquire) != seenGen) {
        return result;
    }
    const std::int64_t written = writeHead.load(std::memory_order_acquire);
    const std::int64_t first = readHead + from;
    if (first < 0 || first >= written || written - first > size) {
        return result;
    }
    std::int64_t k = first;
    while (k < written && k - first < maxGap &&
           ring[k & mask].load(std::memory_order_relaxed) == gapBits) {
        ++k;
    }
    if (k == first || k >= written || k - first >= maxGap) {
        return result; // no gap here, or its end is not known yet
    }
    result.gap = k - first;
    while (k < written && result.known < count) {
        const std::uint32_t bits = ring[k & mask].load(std::memory_order_relaxed);
        if (bits == gapBits) {
            break;
        }
        out[result.known] = std::bit_cast<float>(bits);
        ++result.known;
        ++k;
    }
    return result;
}

void JitterBuffer::discard() {
    const std::int64_t g = generation.load(std::memory_order_acquire);
    if (g != seenGen) {
        seenGen = g;
        readHead = 0;
        readPos.store(0, std::memory_order_relaxed);
    }
    std::int64_t published = readHead;
    readHead = std::max(readHead, writeHead.load(std::memory_order_acquire));
    started = false;
    starving = false;
    readPos.compare_exchange_strong(published, readHead, std::memory_order_relaxed);
}

double JitterBuffer::queuedMs() const {
    // The writer never waits for the reader, so between two reads it can
    // take writeHead further past readPos than the ring is long (a flood of
    // the largest datagrams, or packets that leap up to a second ahead);
    // the positions more than `size` behind writeHead then hold newer
    // samples, and the reader jumps over them. A new stream that starts
    // between the two loads can make the difference negative for a moment.
    const std::int64_t consumed = readPos.load(std::memory_order_relaxed);
    const std::int64_t written = writeHead.load(std::memory_order_relaxed);
    const std::int64_t queued = std::clamp<std::int64_t>(written - consumed, 0, size);
    return static_cast<double>(queued) * 1000.0 / rate;
}

double JitterBuffer::targetMs() const {
    return static_cast<double>(target.load(std::memory_order_relaxed)) * 1000.0 / rate;
}
