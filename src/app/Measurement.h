#pragma once

#include <atomic>
#include <cstdint>
#include <string>

class Singer;

// Latency measurement state (--measure): slot 0 plays a 1 kHz click once a
// second and times its return through the phone.
struct Measurement {
    explicit Measurement(double sampleRate);

    // Audio thread, slot-0 singer only. Wait-free: no allocation, no lock, no
    // system call.
    // out holds n zeros on entry and the click signal on return.
    void measureHook(Singer& singer, float* out, std::int64_t n);

    // Main thread: takes the last result ("  ▶ ..." text) and clears it.
    std::string takeReport();

    const double sampleRate;
    std::atomic<std::int64_t> clickLatency{-1}; // samples; -1 = nothing since the last report
    std::int64_t clickClock = 0;
    std::int64_t clickStart = -1;
    bool clickArmed = false;
    float noiseFloor = 0.0f;
    float clickThreshold = 0.0f;
};
