#pragma once

#include <cstdint>
#include <string>

// What the output description tells about the device, as read from the audio
// server. A fact that cannot be read is 0 (or empty, for the name).
struct OutputFacts {
    std::string name;          // device name; empty prints as "?"
    double rate = 0.0;         // Hz
    std::uint32_t frames = 0;  // I/O buffer the device actually uses
    std::uint32_t latency = 0; // device latency, frames
    std::uint32_t safety = 0;  // safety offset, frames (0 where the server folds it in)
    bool bluetooth = false;    // the device is a Bluetooth output
};

// Any thread. The one-line description: name, rate, buffer and the output
// delay (latency + safety + frames) in ms, with a warning for Bluetooth.
std::string describeOutputFacts(const OutputFacts& facts);
