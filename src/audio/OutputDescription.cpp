/*
 * Turns the facts read about an output device into one line of text, putting a placeholder or zero
 * where a fact could not be read.
 */
#include "audio/OutputDescription.h"

#include <cmath>
#include <cstdio>

std::string describeOutputFacts(const OutputFacts& facts) {
    // For example, 480 + 0 + 480 frames at 48000 Hz print as 20.0 ms.
    const std::uint32_t total = facts.latency + facts.safety + facts.frames;
    // A rate that could not be read would divide by zero; report no delay.
    const double outputMs =
        facts.rate > 0.0 ? static_cast<double>(total) * 1000.0 / facts.rate : 0.0;
    // Truncating first keeps %.0f from rounding up: 44099.9 prints as 44099.
    const double rate = std::isfinite(facts.rate) ? std::trunc(facts.rate) : 0.0;
    char ms[64];
    std::snprintf(ms, sizeof ms, "%.1f", outputMs);
    char hz[32];
    std::snprintf(hz, sizeof hz, "%.0f", rate);
    std::string text = facts.name.empty() ? std::string("?") : facts.name;
    text += " @ ";
    text += hz;
    text += " Hz, io ";
    text += std::to_string(facts.frames);
    text += " frames, output ≈ ";
    text += ms;
    text += " ms";
    if (facts.bluetooth) {
        text += "  ⚠️ BLUETOOTH output adds 150-250 ms — use wired/built-in/HDMI speakers";
    }
    return text;
}
