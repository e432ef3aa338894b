/*
 * Turns frames queued in a ring into the number a stream asks for by steering a resampler's ratio.
 * Each read measures the backlog, ring plus staging, and derives the ratio from its distance to
 * the target; the resampler then drains staging, which take() refills from the ring. Leftover
 * input, the smoothed backlog and the drift carry over to the next read.
 */
#include "mics/StreamFeed.h"

#include <algorithm>
#include <cmath>
#include <cstring>

StreamFeed::StreamFeed(SpscRing<float>& ring_, std::size_t channels_, double rate_,
                       std::size_t maxFrames_, const std::atomic<std::int64_t>& lastBlock_)
    : channels(channels_), rate(rate_), maxFrames(maxFrames_), ring(ring_), lastBlock(lastBlock_),
      stagingFrames(maxFrames_ + maxFrames_ / 64 + 4 * halfLength + 16) {
    staging = std::make_unique<float[]>(stagingFrames * channels);
    resampler.setup(1.0, static_cast<unsigned>(channels), halfLength);
    resampler.reset();
    // Primed with half a filter of zeros, as DriftFollower's.
    resampler.inp_count = static_cast<unsigned>(resampler.inpsize() / 2 - 1);
    // A null input pointer stands for zeros and a null output pointer discards the result; the
    // large out_count makes the input run out first, so the call ends with the filter half filled.
    resampler.inp_data = nullptr;
    resampler.out_count = 1u << 20;
    resampler.out_data = nullptr;
    resampler.process();
}

// The readable span can wrap at the ring's end, hence two copies; the release comes last because
// it lets the writer reuse those samples.
void StreamFeed::take(std::size_t n) {
    const std::size_t count = n * channels;
    const SpscRing<float>::Pieces<const float> queued = ring.readable();
    float* to = staging.get() + pending * channels;
    const std::size_t first = std::min(count, queued.first.size());
    std::copy_n(queued.first.begin(), first, to);
    std::copy_n(queued.second.begin(), count - first, to + first);
    ring.release(count);
    pending += n;
}

void StreamFeed::read(float* out, std::size_t frames) {
    frames = std::min(frames, maxFrames);
    if (fresh) {
        fresh = false;
        ring.clear();
    }
    const auto block = static_cast<std::size_t>(
        std::max<std::int64_t>(lastBlock.load(std::memory_order_relaxed), 0));
    // With 256 frames asked for and a 128-frame block, the target is 256 + 256 + 64 = 576 frames.
    const double target = static_cast<double>(frames + 2 * block) + marginFrames;
    double now = static_cast<double>(held() + pending);
    bool starting = false;
    if (!playing) {
        if (now < target) {
            std::fill(out, out + frames * channels, 0.0f);
            return;
        }
        playing = true;
        starting = true;
    }
    if (starting || now > target + static_cast<double>(jumpFrames)) {
        // Start on the target; and far behind it (the stream was held up),
        // drop the excess at once rather than read it off at 1000 ppm for
        // minutes.
        const std::size_t excess =
            std::min(static_cast<std::size_t>(std::max(now - target, 0.0)), held());
        drop(excess);
        now -= static_cast<double>(excess);
        // The average restarts at the actual backlog while drift is kept, so the clock difference
        // learnt so far survives a dry spell.
        smoothed = now;
    }
    const double dt = static_cast<double>(frames) / rate;
    smoothed += (now - smoothed) * std::min(1.0, dt / smoothSeconds);
    // At 48000 Hz, 48 frames above the target give 48 / 384000 = 0.000125, which asks for about
    // 125 ppm more input per output.
    const double error = (smoothed - target) / (rate * correctSeconds);
    // The integral moves only while the ratio is within its bounds.
    if (std::abs(drift + error) < maxCorrection)
        drift = std::clamp(drift + error * dt / integralSeconds, -maxCorrection, maxCorrection);
    const double c = std::clamp(drift + error, -maxCorrection, maxCorrection);
    correction.store(c, std::memory_order_relaxed);
    delayMs.store((smoothed + halfLength) * 1000.0 / rate, std::memory_order_relaxed);
    // The ratio is output over input: a positive c lowers it, so more input is used and the
    // backlog shrinks.
    resampler.set_rratio(1.0 / (1.0 + c));

    resampler.out_count = static_cast<unsigned>(frames);
    resampler.out_data = out;
    const std::size_t reserve = 2 * halfLength + 4;
    for (int round = 0;; ++round) {
        resampler.inp_count = static_cast<unsigned>(pending);
        resampler.inp_data = staging.get();
        resampler.process();
        const auto left = static_cast<std::size_t>(resampler.inp_count);
        // Unused input moves to the front, because take() appends after it; the regions may
        // overlap, hence memmove.
        std::memmove(staging.get(), staging.get() + (pending - left) * channels,
                     left * channels * sizeof(float));
        pending = left;
        if (resampler.out_count == 0)
            break;
        const std::size_t want =
            std::min<std::size_t>(resampler.out_count + reserve, stagingFrames - pending);
        const std::size_t got = std::min(want, held());
        if (round == 4 || got == 0) {
            // Dry (or stuck): silence for the rest, and a new start.
            std::fill(resampler.out_data, resampler.out_data + resampler.out_count * channels,
                      0.0f);
            if (got == 0) {
                playing = false;
                underruns.fetch_add(1, std::memory_order_relaxed);
            }
            break;
        }
        take(got);
    }
}
