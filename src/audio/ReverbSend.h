#pragma once

#include <atomic>
#include <cstdint>

// A singer's send into the shared hall reverb: its wet/dry mix in percent.
// The main thread sets the target; the audio thread ramps toward it so that
// a dragged slider makes no zipper noise.
class ReverbSend {
public:
    // Main thread (any thread). Wait-free.
    void setMix(float percent) { target.store(percent, std::memory_order_relaxed); }
    float mix() const { return target.load(std::memory_order_relaxed); }

    // Audio thread. Wait-free. Returns the smoothed wet fraction (0..1 for
    // 0..100 %) for the next sample.
    float nextWet();

private:
    std::atomic<float> target{20.0f};
    float current = -1.0f; // audio-thread state; < 0 until the first block
};
