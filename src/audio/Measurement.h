#pragma once

#include <atomic>
#include <cstdint>

class JitterBuffer;

// Latency measurement (--measure): the slot-0 singer plays a 1 kHz click
// once a second instead of its phone's voice and times the click's return
// in the phone's stream. The click state is the audio thread's; only
// clickLatency crosses to the main thread.
struct Measurement {
    explicit Measurement(double sampleRate);

    // Main thread, before the engine starts: the state of a fresh run.
    void reset();

    // Audio thread, slot-0 singer only. Wait-free: no allocation, no lock, no
    // system call. Reads n samples of the returning stream from jb and looks
    // for the last click in them; out holds n zeros on entry and the click
    // signal on return.
    void measureHook(JitterBuffer& jb, float* out, std::int64_t n);

    const double sampleRate;
    std::atomic<std::int64_t> clickLatency{-1}; // samples; -1 = nothing since the last report
    std::int64_t clickClock = 0;
    std::int64_t clickStart = -1;
    bool clickArmed = false;
    float noiseFloor = 0.0f;
    float clickThreshold = 0.0f;
};
