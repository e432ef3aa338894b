/*
 * Copies each block into the singers' own rings and again, interleaved, into one shared ring; each
 * ring takes or refuses it independently.
 */
#include "base/VoiceRings.h"

#include <span>

// Sized in samples, not frames: 16384 * 6 = 98304 floats.
VoiceRings::VoiceRings() : allRing(capacity * singerCount) {
    for (auto& ring : rings)
        ring = std::make_unique<SpscRing<float>>(capacity);
}

void VoiceRings::write(const float* const* voices, std::int64_t n) {
    if (n <= 0 || !on.load(std::memory_order_acquire))
        return;
    const auto count = static_cast<std::size_t>(n);
    lastBlock.store(n, std::memory_order_relaxed);
    std::int64_t missed = 0;
    for (std::size_t slot = 0; slot < singerCount; ++slot)
        if (!single(slot).write(std::span<const float>(voices[slot], count)))
            ++missed;
    // Whole blocks only, so that a commit never splits a frame; sample 2 of slot 1 goes to 2 * 6 +
    // 1 = 13.
    const SpscRing<float>::Pieces<float> room = allRing.writable();
    if (room.size() >= count * singerCount) {
        std::size_t at = 0;
        for (std::size_t i = 0; i < count; ++i)
            for (std::size_t slot = 0; slot < singerCount; ++slot, ++at)
                (at < room.first.size() ? room.first[at] : room.second[at - room.first.size()]) =
                    voices[slot][i];
        allRing.commit(count * singerCount);
    } else {
        ++missed;
    }
    // One call adds at most 7: six single rings and the interleaved one.
    if (missed > 0)
        dropped.fetch_add(missed, std::memory_order_relaxed);
}
