#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/Singers.h"
#include "base/SpscRing.h"

// The singers' voices, as the audio thread renders them at 48 kHz, for the
// singers' own capture streams on PipeWire when the receiver is not in
// PipeWire's graph (src/mics). One ring per singer for the singer's
// device, and one of interleaved six-channel frames for the six-channel
// device. Nothing is written while `on` is clear. Made before the engine
// starts; never destroyed.
class VoiceRings {
  public:
    static constexpr std::size_t capacity = 16384; // frames per ring, 341 ms at 48 kHz

    // Not real-time (allocates every ring).
    VoiceRings();
    VoiceRings(const VoiceRings&) = delete;
    VoiceRings& operator=(const VoiceRings&) = delete;

    // Audio thread. Wait-free: no allocation, no lock, no system call.
    // Appends n samples of each voice to its ring, and n six-channel
    // frames to the interleaved one, while `on`; a ring without room for
    // all n takes none of them, counted in `dropped`.
    void write(const float* const* voices, std::int64_t n);

    // The singer's ring (slot 0..5), and the six-channel one (frames of
    // singerCount samples, slot order). Each has one consumer: the stream
    // that reads it.
    SpscRing<float>& single(std::size_t slot) { return *rings[slot]; }
    SpscRing<float>& all() { return allRing; }

    // Any thread sets it (the streams' owner: on once they exist, off
    // before they go); the audio thread reads it.
    std::atomic<bool> on{false};
    // Audio thread writes, any thread reads: blocks not taken, and the
    // length of the last block written (the producer's burst).
    std::atomic<std::int64_t> dropped{0};
    std::atomic<std::int64_t> lastBlock{0};
    // The delay each singer's stream adds, in ms (StreamFeed::delayMs),
    // copied by the streams' owner once a second; 0 while there is none.
    std::array<std::atomic<double>, singerCount> streamDelayMs{};

  private:
    std::array<std::unique_ptr<SpscRing<float>>, singerCount> rings;
    SpscRing<float> allRing;
};
