/*
 * Empties each singer's event ring into lines of text, singer by singer, with the count of lost
 * events after that singer's own lines.
 */
#include "live/HowlReport.h"

#include <cmath>
#include <cstdio>

std::vector<std::string> takeHowlReport(LiveContext& ctx) {
    std::vector<std::string> lines;
    for (auto& singer : ctx.singers) {
        HowlSuppressor& howl = singer->chain.howl;
        HowlSuppressor::Event e;
        char text[96];
        while (howl.takeEvent(e)) {
            const int slot = static_cast<int>(singer->slot);
            if (e.kind == HowlSuppressor::Event::Kind::notched) {
                // Rounds to the nearest 10 Hz: 1234 Hz becomes 123.4, then 123, then 1230.
                const long hz = std::lround(e.hz / 10.0f) * 10;
                std::snprintf(text, sizeof text, "singer %d: feedback at %ld Hz notched", slot, hz);
            } else {
                std::snprintf(text, sizeof text,
                              "singer %d: feedback persists, gain stepped down to %.0f dB", slot,
                              static_cast<double>(e.gainDb));
            }
            // The string copies the buffer, which the next event overwrites.
            lines.emplace_back(text);
        }
        // The ring was full (this thread was held up for a long while): say
        // how many went, once for them all.
        if (const std::int64_t lost = howl.lostEvents.exchange(0); lost > 0) {
            // The exchange read and zeroed the count in one step, so a loss counted after it goes
            // into the next report.
            std::snprintf(text, sizeof text, "singer %d: %lld feedback events not shown",
                          static_cast<int>(singer->slot), static_cast<long long>(lost));
            lines.emplace_back(text);
        }
    }
    return lines;
}
