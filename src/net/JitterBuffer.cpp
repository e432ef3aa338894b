#include "net/JitterBuffer.h"

#include <algorithm>
#include <bit>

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

} // namespace

JitterBuffer::JitterBuffer(double rate_, double jitterMs, double maxMs)
    : rate(rate_), ring(new std::atomic<std::uint32_t>[size]),
      estimator(rate_, jitterMs, maxMs, targetLimit) {
    for (std::int64_t i = 0; i < size; ++i) {
        ring[i].store(0, std::memory_order_relaxed);
    }
    target.store(estimator.target(), std::memory_order_relaxed);
}

void JitterBuffer::reset() {
    base.reset();
    estimator.forgetPhone();
}

// Receiver thread only. No allocation, no lock: O(count) plus the target
// estimator's passes over its histogram.
void JitterBuffer::write(std::uint32_t position, const float* samples, std::int64_t count,
                         double arrivalSeconds) {
    count = std::max<std::int64_t>(count, 0);
    // Unwrap the 32-bit position against the end of the newest data by the
    // signed 32-bit difference, so that a packet older than the stream's
    // first one and a stream longer than 2^32 samples both stay in place.
    // More than one second before or after the newest data is a new stream.
    auto unwrapped = static_cast<std::int64_t>(position);
    bool newStream = !base.has_value();
    if (!newStream) {
        const std::int64_t newest = *base + lastEnd;
        const auto ahead = static_cast<std::int32_t>(position - static_cast<std::uint32_t>(newest));
        unwrapped = newest + ahead;
        const std::int64_t relative = unwrapped - *base;
        const auto second = static_cast<std::int64_t>(rate);
        newStream = relative < lastEnd - second || relative > lastEnd + second;
    }
    if (newStream) {
        // The ring is not cleared: the reader only reaches positions below
        // writeHead, and every one of those has been stored by this stream
        // (samples or gap marks) before writeHead covers it. A new stream
        // thus costs what an ordinary packet costs.
        base = unwrapped;
        lastEnd = 0;
        estimator.startStream();
        writeHead.store(0, std::memory_order_release);
        readPos.store(0, std::memory_order_relaxed);
        streams.fetch_add(1, std::memory_order_acq_rel);
    }

    const std::int64_t start = unwrapped - *base;
    const std::int64_t end = start + count;
    packets.fetch_add(1, std::memory_order_relaxed);
    packetFrames.store(count, std::memory_order_relaxed);

    if (readPos.load(std::memory_order_relaxed) >= end) {
        late.fetch_add(1, std::memory_order_relaxed);
        return;
    }

    // Zero-fill a gap. A gap longer than the ring clears every slot once.
    const std::int64_t written = writeHead.load(std::memory_order_relaxed);
    if (written < start) {
        lostSamples.fetch_add(start - written, std::memory_order_relaxed);
        for (std::int64_t k = std::max(written, start - size); k < start; ++k) {
            ring[k & mask].store(gapBits, std::memory_order_relaxed);
        }
    }
    for (std::int64_t i = 0; i < count; ++i) {
        ring[(start + i) & mask].store(storedBits(samples[i]), std::memory_order_relaxed);
    }
    // Publish the samples: the reader loads writeHead with acquire.
    if (written < end) {
        writeHead.store(end, std::memory_order_release);
    }
    lastEnd = std::max(lastEnd, end);

    // The arrival, on the timeline at the phone's rate as the reader
    // estimates it, goes to the target estimator.
    if (estimator.arrive(end, count, arrivalSeconds, clockRatio.load(std::memory_order_relaxed))) {
        target.store(estimator.target(), std::memory_order_relaxed);
    }
}

// Audio thread. Wait-free: no allocation, no lock, no system call. O(count).
void JitterBuffer::read(float* out, std::int64_t count, float gain, float* missing) {
    if (count <= 0) {
        return;
    }
    const std::int64_t g = streams.load(std::memory_order_acquire);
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
    if (streams.load(std::memory_order_acquire) != seenGen) {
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
    const std::int64_t g = streams.load(std::memory_order_acquire);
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
