#pragma once

#include <cmath>
#include <cstdint>

// The monotonic clock that stamps every datagram's arrival
// (CLOCK_MONOTONIC_RAW). Singer::nowMs() and every lastSeen read it too, in
// whole milliseconds, so ages and arrival times never disagree.
struct ArrivalClock {
    // Any thread. Seconds since an arbitrary start.
    static double nowSeconds();
    // Any thread. A reading of nowSeconds() in whole milliseconds, truncated
    // after rounding to the microsecond (so that 130.001 s is 130001 ms, not
    // 130000 for the double just below it).
    static std::int64_t milliseconds(double seconds) {
        return static_cast<std::int64_t>(std::llround(seconds * 1e6)) / 1000;
    }
};
