#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "live/LiveContext.h"

// The once-a-second look at every phone's link: fills ctx.linkStats for the
// control window and, in headless mode, prints one line per phone that sent
// packets since the previous tick. Main thread only.
class Stats {
  public:
    explicit Stats(LiveContext& ctx);

    // The timer's callback: tick() and print its lines.
    void statsTick();

    // Updates prevCounters and ctx.linkStats and returns the lines that the
    // headless mode prints (none in windowed mode), in slot order.
    std::vector<std::string> tick();

    struct Counters {
        std::int64_t packets = 0;
        std::int64_t lostSamples = 0;
        std::int64_t late = 0;
        std::int64_t underruns = 0;
        std::int64_t concealed = 0; // the singer's Concealment::concealedPackets
    };
    std::array<Counters, singerCount> prevCounters{};

    // Main thread: the tail of slot 0's line in measure mode ("  ▶ ..."),
    // taking the last click result and clearing it.
    static std::string latencyReport(Measurement& measurement);

  private:
    LiveContext& ctx;
};
