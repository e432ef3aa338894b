#pragma once

#include <atomic>
#include <cstdint>

// A singer's send into the shared hall reverb: its wet/dry mix in percent.
// The main thread sets the target; the audio thread moves toward it with a
// linear ramp across the next block, so that a dragged slider makes no
// zipper noise and a change is complete one block after it is seen.
class ReverbSend {
  public:
    explicit ReverbSend(float percent = 20.0f) : target(percent) {}

    // Any thread. Wait-free: one atomic store. Values outside 0..100 are
    // limited to that range by the audio thread; NaN counts as 0.
    void setMix(float percent) { target.store(percent, std::memory_order_relaxed); }
    // Any thread: the mix last set, in percent.
    float mix() const { return target.load(std::memory_order_relaxed); }

    // The wet fractions of one block: sample i (0-based) of an n-frame block
    // has wet fraction from + (to - from) * (i + 1) / n, so the last sample
    // is exactly `to` and a steady mix gives exactly the same fraction for
    // every sample.
    struct Ramp {
        float from;
        float to;
        float at(std::int64_t i, std::int64_t n) const {
            if (from == to) {
                return to;
            }
            return from + (to - from) * (static_cast<float>(i + 1) / static_cast<float>(n));
        }
    };

    // Audio thread. Wait-free: one atomic load. Returns the ramp of the next
    // block; the first block after creation starts at the target itself.
    Ramp nextBlock();

  private:
    static_assert(std::atomic<float>::is_always_lock_free);
    std::atomic<float> target;
    float current = -1.0f; // wet fraction at the end of the last block; < 0 before the first
};
