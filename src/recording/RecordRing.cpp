/*
 * Turns separate channel buffers into interleaved whole frames for one consumer, which peeks at a
 * contiguous run, uses it and then releases it.
 */
#include "recording/RecordRing.h"

#include <algorithm>

// A count below 1 still gets room for one frame; make_unique zeroes the silent block.
RecordRing::RecordRing(std::int64_t frames)
    : samples(static_cast<std::size_t>(std::max<std::int64_t>(frames, 1) * channels)),
      silence(std::make_unique<float[]>(silentFrames)) {}

bool RecordRing::push(const float* left, const float* right, const float* const* voice,
                      std::int64_t n) {
    // An empty block counts as success, since SessionRecorder::capture takes false as an overrun
    // and stops recording.
    if (n <= 0) {
        return true;
    }
    // Whole frames: the ring's positions and its two pieces always are.
    const auto room = samples.writable();
    const std::size_t need = static_cast<std::size_t>(n) * channels;
    if (room.size() < need) {
        return false;
    }
    const float* source[channels] = {left, right};
    for (int v = 0; v < voices; ++v) {
        const float* x = voice != nullptr ? voice[v] : nullptr;
        source[2 + v] = x != nullptr ? x : silence.get();
    }
    // In pieces that neither pass the ring's end nor the silent block's.
    const auto firstFrames = static_cast<std::int64_t>(room.first.size() / channels);
    for (std::int64_t done = 0; done < n;) {
        const bool wrapped = done >= firstFrames;
        float* out = wrapped ? room.second.data() + (done - firstFrames) * channels
                             : room.first.data() + done * channels;
        // With 100 frames left before the ring's end and n = 256, the pieces are 100 and then 156
        // from the start of room.second.
        const std::int64_t piece =
            std::min({n - done, wrapped ? n - done : firstFrames - done, silentFrames});
        for (int c = 0; c < channels; ++c) {
            // Silence is read from its start for each piece, which is why silentFrames caps the
            // piece.
            const float* x = source[c] == silence.get() ? silence.get() : source[c] + done;
            for (std::int64_t i = 0; i < piece; ++i) {
                out[i * channels + c] = x[i];
            }
        }
        done += piece;
    }
    // One commit after the last piece, so the consumer never meets a half-filled block.
    samples.commit(need);
    return true;
}

const float* RecordRing::peek(std::int64_t& n) const {
    // Frames past the wrap show up only once these are released, so emptying the ring means
    // looping until n is 0.
    const std::span<const float> queued = samples.readable().first;
    n = static_cast<std::int64_t>(queued.size() / channels);
    return queued.data();
}

void RecordRing::release(std::int64_t n) {
    samples.release(static_cast<std::size_t>(n) * channels);
}

void RecordRing::discard() {
    samples.clear();
}

std::int64_t RecordRing::queued() const {
    return static_cast<std::int64_t>(samples.size()) / channels;
}
