#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "net/StreamDatagram.h"

// Process-wide run settings: defaults, then the command line; read-only once
// any other thread exists.
struct RunSettings {
    std::uint16_t port = 50505; // UDP port of the receiver; no option changes it
    double sampleRate = StreamDatagram::streamRate; // Hz; streams at other rates are refused
    bool lowLatencyWifi = true;            // mark voice traffic and reply to phones; --no-vo clears
    std::optional<std::string> recordPath; // --record: raw slot-0 stream appended here
    std::optional<std::string>
        recordSessionFolder; // --record-session: the session is recorded to a new file there
    std::optional<std::string> processIn;  // --process, first value
    std::optional<std::string> processOut; // --process, second value
    bool headless = false;                 // no window; print statistics lines
    std::optional<float> gainDb;           // --gain: volume set at every binding, dB; always finite
    double jitterMs = 0.0;                 // fixed jitter target in ms; 0 adaptive, < 0 stays 5 ms
    double maxMs = 25.0;                   // ceiling of the adaptive target, ms; never negative
    std::uint32_t bufferFrames = 64;       // output I/O buffer, frames; 0 asks for none, see Engine
    bool measure = false;                  // slot 0 plays clicks and times their return
    std::uint16_t webPort = 50506;         // HTTPS port of the page for browser phones; 0 = off
    bool mics = false; // --mics: each singer offered as a capture device (src/mics)
};
