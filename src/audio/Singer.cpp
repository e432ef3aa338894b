/*
 * Produces one slot's mono audio in pieces of at most maxBlock. The follower reads the jitter
 * buffer into scratch, the chain works on it in place, and a mute ramp carries it to the output,
 * while peaks taken before the ramp go into a ring that other threads read through waveform(). A
 * slot with a measurement leaves this path and lets the measurement fill its buffer.
 */
#include "audio/Singer.h"

#include <algorithm>
#include <cmath>

#include "audio/Measurement.h"
#include "net/ArrivalClock.h"

// Members are built in the order the class declares them, so params must stay declared before
// chain and reverb, which use it here.
Singer::Singer(std::int64_t slot_, double sampleRate, double jitterMs, double maxMs,
               Measurement* measurement_)
    : slot(slot_), jb(sampleRate, jitterMs, maxMs), follower(sampleRate, maxBlock),
      concealment(sampleRate, maxBlock), chain(params, sampleRate), reverb(params.reverb.get()),
      measurement(measurement_), wave(std::make_unique<std::atomic<float>[]>(waveSize)),
      scratch(std::make_unique<float[]>(maxBlock)) {
    for (std::int64_t i = 0; i < waveSize; ++i) {
        wave[i].store(0.0f, std::memory_order_relaxed);
    }
    // The six howl detectors analyse in different cycles of 64 frames, so
    // that one cycle never carries all six spectra.
    chain.howl.offsetHop((slot * 64) % HowlDetector::hop);
}

void Singer::render(std::int64_t frameCount, float* const* channels, int channelCount) {
    if (frameCount <= 0 || channelCount <= 0) {
        return;
    }
    float* out = channels[0];
    for (std::int64_t done = 0; done < frameCount; done += maxBlock) {
        renderPiece(std::min(maxBlock, frameCount - done), out + done);
    }
    for (int c = 1; c < channelCount; ++c) {
        std::copy(out, out + frameCount, channels[c]);
    }
}

void Singer::renderPiece(std::int64_t n, float* out) {
    std::fill(out, out + n, 0.0f);
    if (measurement != nullptr) {
        measurement->measureHook(jb, out, n);
        return;
    }
    const std::uint64_t phone = id.load(std::memory_order_relaxed);
    // An unbound slot stays silent but keeps followedId, so the same phone coming back continues
    // with the follower's existing estimate.
    if (phone == 0) {
        return;
    }
    if (phone != followedId) {
        // Another phone's clock: start from no drift, not the last one's.
        followedId = phone;
        follower.forget();
        concealment.forget();
    }
    float* s = scratch.get();
    follower.read(jb, s, n, &concealment);
    chain.process(s, n);
    std::int64_t pos = wavePos.load(std::memory_order_relaxed);
    const float toGain = muted.load(std::memory_order_relaxed) ? 0.0f : 1.0f;
    // Going from 1 to 0 over n = 4 gives the gains 0.75, 0.5, 0.25 and 0, so the next piece
    // continues without a jump.
    const float step = (toGain - muteGain) / static_cast<float>(n);
    for (std::int64_t i = 0; i < n; ++i) {
        const float gain = muteGain + step * static_cast<float>(i + 1);
        out[i] += gain * s[i];
        wavePeak = std::max(wavePeak, std::fabs(s[i]));
        if (++waveCount == framesPerPoint) {
            wave[pos % waveSize].store(wavePeak, std::memory_order_relaxed);
            ++pos;
            // The release store follows the point's own store and pairs with the acquire load in
            // waveform(), so a reader that sees the new position also sees the point.
            wavePos.store(pos, std::memory_order_release);
            wavePeak = 0.0f;
            waveCount = 0;
        }
    }
    muteGain = toGain;
}

void Singer::applyReverb() {
    reverb.setMix(measurement != nullptr ? 0.0f : params.reverb.get());
}

std::vector<float> Singer::waveform(std::int64_t n) const {
    if (n <= 0) {
        return {};
    }
    const std::int64_t p = wavePos.load(std::memory_order_acquire);
    std::vector<float> points(static_cast<std::size_t>(n), 0.0f);
    for (std::int64_t i = 0; i < n; ++i) {
        // With p = 3 and n = 5, k runs from -2 to 2: the two points before the start stay 0.
        const std::int64_t k = p - n + i;
        if (k >= 0) {
            points[static_cast<std::size_t>(i)] =
                wave[k % waveSize].load(std::memory_order_relaxed);
        }
    }
    return points;
}

void Singer::setHost(const std::string& text) {
    std::lock_guard<std::mutex> lock(hostMutex);
    hostText = text;
}

// Returns a copy made under the lock, so a later setHost cannot change the text a caller holds.
std::string Singer::host() const {
    std::lock_guard<std::mutex> lock(hostMutex);
    return hostText;
}

std::int64_t Singer::nowMs() {
    return ArrivalClock::milliseconds(ArrivalClock::nowSeconds());
}
