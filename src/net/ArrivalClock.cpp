/*
 * Reads the raw monotonic clock, summing whole nanoseconds as an integer before the conversion to
 * seconds.
 */
#include "net/ArrivalClock.h"

#include <ctime>

double ArrivalClock::nowSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    const std::uint64_t ns = static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull +
                             static_cast<std::uint64_t>(ts.tv_nsec);
    return static_cast<double>(ns) / 1e9;
}
