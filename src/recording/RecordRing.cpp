#include "recording/RecordRing.h"

#include <algorithm>

RecordRing::RecordRing(std::int64_t frames)
    : size(std::max<std::int64_t>(frames, 1)),
      // Value-initialised: every page is written once here.
      data(std::make_unique<float[]>(static_cast<std::size_t>(size * channels))),
      silence(std::make_unique<float[]>(silentFrames)) {}

bool RecordRing::push(const float* left, const float* right, const float* const* voice,
                      std::int64_t n) {
    const std::int64_t w = written.load(std::memory_order_relaxed);
    const std::int64_t r = read.load(std::memory_order_acquire);
    if (n <= 0) {
        return true;
    }
    if (size - (w - r) < n) {
        return false;
    }
    const float* source[channels] = {left, right};
    for (int v = 0; v < voices; ++v) {
        const float* x = voice != nullptr ? voice[v] : nullptr;
        source[2 + v] = x != nullptr ? x : silence.get();
    }
    // In pieces that neither pass the ring's end nor the silent block's.
    for (std::int64_t done = 0; done < n;) {
        const std::int64_t at = (w + done) % size;
        const std::int64_t piece = std::min({n - done, size - at, silentFrames});
        float* out = data.get() + at * channels;
        for (int c = 0; c < channels; ++c) {
            const float* x = source[c] == silence.get() ? silence.get() : source[c] + done;
            for (std::int64_t i = 0; i < piece; ++i) {
                out[i * channels + c] = x[i];
            }
        }
        done += piece;
    }
    written.store(w + n, std::memory_order_release);
    return true;
}

const float* RecordRing::peek(std::int64_t& n) const {
    const std::int64_t r = read.load(std::memory_order_relaxed);
    const std::int64_t w = written.load(std::memory_order_acquire);
    const std::int64_t at = r % size;
    n = std::min(w - r, size - at);
    return data.get() + at * channels;
}

void RecordRing::release(std::int64_t n) {
    read.store(read.load(std::memory_order_relaxed) + n, std::memory_order_release);
}

void RecordRing::discard() {
    read.store(written.load(std::memory_order_acquire), std::memory_order_release);
}

std::int64_t RecordRing::queued() const {
    const std::int64_t r = read.load(std::memory_order_acquire);
    return written.load(std::memory_order_acquire) - r;
}
