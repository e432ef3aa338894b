/*
 * Turns a stream's figures into the parts of its microphone delay, in milliseconds.
 */
#include "live/MicDelay.h"

#include <algorithm>

#include "audio/DriftFollower.h"
#include "net/JitterBuffer.h"

MicDelay MicDelay::compute(double rate, std::int64_t packetFrames, std::int64_t targetSamples,
                           double periodMs) {
    MicDelay d;
    // The negated test also catches a NaN rate.
    if (!(rate > 0.0) || packetFrames <= 0 || targetSamples <= 0)
        return d;
    const double msPerSample = 1000.0 / rate;
    // At 48000 Hz a datagram of 480 samples lasts 10 ms and adds 5.
    d.packetMs = static_cast<double>(packetFrames) * msPerSample / 2.0;
    // A target shorter than the setpoint counts as no wait, not a negative one.
    d.bufferMs =
        std::max(static_cast<double>(targetSamples) * msPerSample - DriftFollower::setpointMs, 0.0);
    d.resamplerMs = static_cast<double>(DriftFollower::halfLength) * msPerSample;
    d.chainMs = 0.0;
    d.periodMs = std::max(periodMs, 0.0);
    return d;
}

MicDelay MicDelay::of(const JitterBuffer& jb, double periodMs) {
    return compute(jb.rate, jb.packetFrames.load(std::memory_order_relaxed), jb.targetSamples(),
                   periodMs);
}
