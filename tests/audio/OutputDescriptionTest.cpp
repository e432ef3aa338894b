/*
 * Checks by table the exact one-line text that describeOutputFacts builds from an output's name,
 * sample rate and frame counts.
 */
#include "audio/OutputDescription.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    OutputFacts facts;
    const char* text;
};

TEST(OutputDescriptionTest, Table) {
    // The latency sums the three frame counts: (64 + 40 + 16) / 48000 Hz is 2.5 ms. An empty name
    // prints as ?, 44100.9 is cut to 44100, and rate 0 must give 0.0.
    const Case cases[] = {
        {{"system", 48000.0, 64, 40, 16, false},
         "system @ 48000 Hz, io 64 frames, output ≈ 2.5 ms"},
        {{"system", 48000.0, 512, 1024, 0, false},
         "system @ 48000 Hz, io 512 frames, output ≈ 32.0 ms"},
        {{"", 44100.0, 64, 128, 0, false}, "? @ 44100 Hz, io 64 frames, output ≈ 4.4 ms"},
        {{"WH-1000XM4", 48000.0, 64, 64, 0, true},
         "WH-1000XM4 @ 48000 Hz, io 64 frames, output ≈ 2.7 ms"
         "  \u26a0\ufe0f BLUETOOTH output adds 150-250 ms \u2014 use wired/built-in/HDMI speakers"},
        {{"odd", 44100.9, 0, 0, 0, false}, "odd @ 44100 Hz, io 0 frames, output ≈ 0.0 ms"},
        {{"", 0.0, 0, 0, 0, false}, "? @ 0 Hz, io 0 frames, output ≈ 0.0 ms"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describeOutputFacts(c.facts), c.text);
    }
}

} // namespace
