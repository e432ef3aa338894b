#pragma once

// Seeded Wi-Fi arrival traces replayed through a jitter buffer in simulated
// time, shared by the replay benchmark and the test that pins its key rows.

#include <cstdint>
#include <vector>

namespace replay {

constexpr double rate = 48000.0;
constexpr std::int64_t packetFrames = 240; // 5 ms packets, as the phones send
constexpr std::int64_t blockFrames = 64;   // one read per 1.333 ms

struct Trace {
    const char* name;
    std::uint32_t seed;
    double gaussianMs;   // standard deviation of the jitter
    double spikesPerMin; // stalls after which the held packets arrive in one burst
    double lossPercent;
    double reorderPercent; // packets held back 5 to 15 ms behind their successors
};

// The six traces of the latency table, in print order.
extern const Trace traces[6];

struct Packet {
    std::int64_t first; // stream position of its first sample
    double arrival;     // simulated seconds
};

// Arrival times of one trace of the given length from a phone whose sample
// clock runs driftPpm parts per million fast (slow when negative): it
// completes packet p when its last sample is captured, at
// (p + 1) x 5 ms / (1 + driftPpm x 1e-6) of the receiver's time.
std::vector<Packet> arrivals(const Trace& t, double seconds, double driftPpm);

// What the buffer adds: latency from a sample's arrival to its delivery.
struct Latency {
    double meanMs = 0.0;
    double p98Ms = 0.0;
    double underrunsPerMin = 0.0;
    std::int64_t late = 0;
    std::int64_t lost = 0;
    double targetMs = 0.0;
    double silenceMs = 0.0; // gaps played as silence while playing
};

// Replays a trace of 120 s, read either through the drift follower as a
// singer reads (follow) or from the buffer directly.
Latency latency(const Trace& t, double jitterMs, double maxMs, bool follow = false);

// How the buffer rides out a drifting clock.
struct Drift {
    double underrunsPerMin = 0.0;
    double skippedPerMin = 0.0; // samples dropped by skips and jumps
    double queueStartMs = 0.0;  // means over the first and the last 10 s of playback
    double targetStartMs = 0.0;
    double queueEndMs = 0.0;
    double targetEndMs = 0.0;
    double silenceMs = 0.0;    // silent output after playback first started
    double lockSeconds = -1.0; // from the first packet; -1: never (or not compensated)
    std::int64_t underrunsAfterLock = 0;
    std::int64_t skippedAfterLock = 0;
    double ppmEnd = 0.0; // the loop's clock estimate at the end
};

// Replays `seconds` of trace t from a phone driftPpm off through the
// adaptive buffer (25 ms ceiling), read 64 frames at a time either
// directly (compensated false) or through the drift follower.
Drift drift(const Trace& t, double driftPpm, double seconds, bool compensated);

// A steady stream (3 ms delay, no jitter) from a phone paced by the system
// clock, with one disturbance: a burst of jitter, recurring stalls, or a
// reader (sound card) whose clock is off the system's.
struct Scenario {
    const char* name;
    double seconds;
    double maxMs;        // the target's ceiling
    double firstEventS;  // when the first burst or stall begins
    double burstSeconds; // 0: no burst; else packets get 0..burstJitterMs of jitter
    double burstJitterMs;
    double stallEveryS; // 0: no stalls; else one stall of stallMs every stallEveryS
    double stallMs;
    double readerPpm; // the reader's clock against the system clock
};

// The scenarios of the adaptation table, in print order.
extern const Scenario scenarios[7];

struct Adaptation {
    double steadyMs = 0.0;       // mean target over the 10 s before the first event
    double peakMs = 0.0;         // highest target after it
    double returnSeconds = -1.0; // longest time from an event's end until the target stays
                                 // within 1 ms of steadyMs (until the next event); -1: never
    std::int64_t underruns = 0;
    std::int64_t underrunsDown = 0;     // underruns while coming back down
    std::vector<std::int64_t> perEvent; // underruns from each event's start to the next one's
    std::int64_t skipped = 0;           // samples dropped by skips and jumps
    double queueStartMs = 0.0, targetStartMs = 0.0; // means over 10 to 20 s of playback
    double queueEndMs = 0.0, targetEndMs = 0.0;     // means over the last 10 s
    double meanTargetMs = 0.0;
};

// Replays a scenario through the singer's read path (the drift follower).
Adaptation adapt(const Scenario& s);

} // namespace replay
