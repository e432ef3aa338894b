#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "audio/Measurement.h"
#include "audio/Singer.h"
#include "base/Singers.h"
#include "config/RunSettings.h"
#include "live/MicDelay.h"
#include "recording/RecordFile.h"

class Engine;
class VoiceRings;
class SessionRecorder;

using SingerPool = std::array<std::unique_ptr<Singer>, singerCount>;

// Per-slot link figures, written by the one-second statistics tick and read
// by the live model; both on the main thread.
struct LinkStat {
    double bufferMs = 0.0;      // jitter buffer's queuedMs() at the last tick
    std::int64_t dropouts = 0;  // underruns in the last second; 0 when no packet came
    std::int64_t concealed = 0; // packets concealed in the last second; 0 likewise
    MicDelay micDelay{};        // the phone's delay to its singer's port, at the last tick
};

// Everything the live mode shares between its parts. Created on the main
// thread before any other thread starts; lives until the process ends.
struct LiveContext {
    LiveContext(const RunSettings& settings, RecordFile* record);

    const RunSettings run;
    RecordFile* const recordFile; // --record; nullptr when not recording
    Measurement measurement;
    SingerPool singers; // slot order 0..5
    std::array<LinkStat, singerCount> linkStats{};
    // Per slot, the phone whose singer was freed from the host page
    // (PhoneRouter::release; 0: none): its singer is stale until it is bound
    // again. The main thread writes it, the receiver thread reads it and
    // clears it at a binding.
    std::array<std::atomic<std::uint64_t>, singerCount> freed{};
    std::string outputDescription;
    // The session recording (--record-session, the Record button): made by
    // the live start-up before the engine starts, never destroyed.
    SessionRecorder* recorder = nullptr;
    // "https://HOST:PORT/" of the page for phones without the app, once it
    // is served (main thread; empty when it is off).
    std::string webAddress;
    // The host page's link, "https://HOST:PORT/host#KEY", once it is served
    // (main thread; empty when it is off), and what makes a new key and
    // returns the new link (main thread; empty when it is off).
    std::string hostLink;
    std::function<std::string()> newHostLink;
    // The audio engine: made by the live start-up, never destroyed; every
    // end of the run stops it (its client closed) before the process ends.
    Engine* engine = nullptr;
    // The voices for the singers' capture streams of our own (src/mics), made
    // with the engine; nullptr without. Read for each singer's delay.
    VoiceRings* voiceRings = nullptr;
    // Held by the main thread while it opens and sets up the JACK client, by
    // the engine's thread through each round of its JACK calls, and taken by
    // any other thread before it ends the process: ending it in the middle
    // of a JACK call can leave libjack's shared lock, or the server's
    // metadata database, locked for every JACK client on the machine.
    std::mutex jackCalls;
};
