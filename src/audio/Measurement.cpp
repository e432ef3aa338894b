/*
 * Times a round trip by writing a short sine burst once per second and looking for it in the
 * returning stream. Each call searches for the burst armed by an earlier call before it overwrites
 * the same buffer with new output, then moves the sample clock on by n.
 */
#include "audio/Measurement.h"

#include <algorithm>
#include <cmath>

#include "net/JitterBuffer.h"

namespace {
constexpr std::int64_t clickLength = 240;
constexpr float clickAmplitude = 0.5f;
constexpr float noiseDecay = 0.9999f;
constexpr float minThreshold = 0.01f;
} // namespace

Measurement::Measurement(double sampleRate_) : sampleRate(sampleRate_) {}

void Measurement::reset() {
    clickLatency.store(-1);
    clickClock = 0;
    clickStart = -1;
    clickArmed = false;
    noiseFloor = 0.0f;
    clickThreshold = 0.0f;
}

void Measurement::measureHook(JitterBuffer& jb, float* out, std::int64_t n) {
    const auto period = static_cast<std::int64_t>(sampleRate);
    const std::int64_t window = period / 2;

    // The returning stream: look for the last click before the next one is
    // written over it.
    jb.read(out, n, 1.0f);
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t pos = clickClock + i;
        const float x = std::fabs(out[i]);
        // An armed click is awaited for half a period, 24000 samples at 48 kHz. Those samples stay
        // out of the noise floor, so the click cannot raise its own threshold.
        if (clickArmed && pos - clickStart < window) {
            if (x > clickThreshold) {
                clickLatency.store(pos - clickStart, std::memory_order_release);
                clickArmed = false;
            }
            continue;
        }
        clickArmed = false;
        noiseFloor = std::max(x, noiseFloor * noiseDecay);
    }

    // The click itself replaces whatever the phone sent.
    const auto rate = static_cast<float>(sampleRate);
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t pos = clickClock + i;
        const std::int64_t g = period > 0 ? pos % period : pos;
        if (g == 0) {
            clickStart = pos;
            clickArmed = true;
            // A noise floor of 0.02 gives a threshold of 0.08; one of 0.001 gives 0.004, which is
            // raised to 0.01.
            clickThreshold = std::max(minThreshold, 4.0f * noiseFloor);
        }
        out[i] = g < clickLength
                     ? clickAmplitude * std::sin(static_cast<float>(g) * 6283.185f / rate)
                     : 0.0f;
    }
    clickClock += n;
}
