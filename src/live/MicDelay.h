#pragma once

#include <cstdint>

class JitterBuffer;

// The delay from a phone's microphone to the singer's port `singer_N` (and
// the capture devices linked from it), as far as the receiver knows it: the
// figure a karaoke game's microphone delay setting corrects for. Neither
// the app's datagram nor the browser page's carries the phone's own capture
// delay or the network's one-way time, and the receiver measures no round
// trip of its own outside --measure: those two are not in it.
//
// A sample's way from its arrival to the port: it waits behind the queue
// the drift follower holds (the jitter buffer's target less the follower's
// setpoint, time-averaged), goes through the follower's resampler (its half
// length), the voice chain (no look-ahead and no block of its own: nothing)
// and reaches the port's readers with the end of the period it was rendered
// in. Before its arrival it waited for its datagram to fill: a datagram of F
// samples leaves with its last one, and the queue, which jumps by F at each
// arrival, averages F / 2 above what the sample finds in front of it, so
// the datagram adds F / 2 on top of the averaged queue. Where the devices
// are capture streams of the receiver's own (on plain jackd beside
// PipeWire), their buffer comes on top.
struct MicDelay {
    double packetMs = 0.0;    // half a datagram
    double bufferMs = 0.0;    // the queue as the drift follower holds it
    double resamplerMs = 0.0; // the drift follower's resampler
    double chainMs = 0.0;     // the voice chain
    double periodMs = 0.0;    // one period of the JACK output
    // The device's own capture stream, when the devices are streams of the
    // receiver's own (it runs on plain jackd beside PipeWire): what its ring
    // holds (StreamFeed::delayMs); 0 otherwise.
    double streamMs = 0.0;

    double totalMs() const {
        return packetMs + bufferMs + resamplerMs + chainMs + periodMs + streamMs;
    }
    // Nothing known yet: no datagram (or no target).
    bool known() const { return packetMs > 0.0; }

    // Any thread. rate: the stream's rate in Hz; packetFrames: samples per
    // datagram; targetSamples: the jitter buffer's target; periodMs: the
    // JACK output's period (0 when not running). Nothing known (all 0) without
    // a datagram or a target.
    static MicDelay compute(double rate, std::int64_t packetFrames, std::int64_t targetSamples,
                            double periodMs);
    // Any thread: the same from one singer's jitter buffer, as it is now.
    static MicDelay of(const JitterBuffer& jb, double periodMs);

    friend bool operator==(const MicDelay&, const MicDelay&) = default;
};
