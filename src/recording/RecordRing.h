#pragma once

#include <cstdint>
#include <memory>

#include "base/Singers.h"
#include "base/SpscRing.h"

// The lock-free ring between the audio thread and the session recording's
// writer thread: interleaved frames of eight channels (mix left, mix right,
// singers 1 to 6), in an SpscRing of samples that whole frames go through.
// One producer (the audio thread) and one consumer (the writer). All of its
// memory is allocated and touched when it is made, so the audio thread
// never takes a page fault in it.
class RecordRing {
  public:
    static constexpr int voices = static_cast<int>(singerCount);
    static constexpr int channels = 2 + voices; // the mix's two, then the singers

    // Main thread, before the engine starts. frames: capacity in frames.
    explicit RecordRing(std::int64_t frames);
    RecordRing(const RecordRing&) = delete;
    RecordRing& operator=(const RecordRing&) = delete;

    // Audio thread. Wait-free: no allocation, no lock, no system call.
    // Appends n frames of left, right and voices[0..5] (a voice that is
    // nullptr, or voices itself, records as silence). Writes nothing and
    // returns false when fewer than n frames are free.
    bool push(const float* left, const float* right, const float* const* voice, std::int64_t n);

    // Consumer. The oldest queued frames that lie in one piece of the ring:
    // sets n to their count (0 when empty) and returns where they start.
    const float* peek(std::int64_t& n) const;
    // Consumer. Frees the first n frames that peek showed.
    void release(std::int64_t n);
    // Consumer: drops everything queued.
    void discard();

    std::int64_t capacity() const {
        return static_cast<std::int64_t>(samples.capacity()) / channels;
    }
    // Any thread: frames queued now.
    std::int64_t queued() const;

  private:
    static constexpr std::int64_t silentFrames = 4096;

    SpscRing<float> samples;          // channels per frame, interleaved
    std::unique_ptr<float[]> silence; // what a missing voice records
};
