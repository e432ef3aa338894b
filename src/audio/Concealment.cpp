#include "audio/Concealment.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dsp/Dot.h"
#include "dsp/LinearPrediction.h"

namespace {

// Below this mean square the history is silence and so is its continuation.
constexpr double silentPower = PitchSearch::silentPower;
// The repetition reads the history between samples through a windowed sinc
// of this many taps.
constexpr int taps = WindowedSinc::taps;

std::int64_t samplesOf(double ms, double rate) {
    return static_cast<std::int64_t>(std::lround(ms * rate / 1000.0));
}

} // namespace

Concealment::Concealment(double rate_, std::int64_t maxBlock_)
    : rate(rate_), maxBlock(std::max<std::int64_t>(1, maxBlock_)),
      minLag(std::max<std::int64_t>(2, std::lround(rate_ / maxPitchHz))),
      maxLag(static_cast<std::int64_t>(std::ceil(rate_ / minPitchHz))),
      holdSamples(samplesOf(holdMs, rate_)), silentAfter(samplesOf(silentAfterMs, rate_)),
      crossfade(std::max<std::int64_t>(1, samplesOf(crossfadeMs, rate_))),
      noiseWindow(samplesOf(20.0, rate_)), pitch(minLag, maxLag, samplesOf(2.5, rate_)),
      futureLength(3 * maxLag + maxLag / 4 + taps + 2),
      packetSize(std::max<std::int64_t>(1, samplesOf(5.0, rate_))) {
    // The history must hold what the pitch search and the repetition of
    // three periods reach back to, while the concealment itself is written
    // into it for as long as the repetition still reads.
    analysisLength = std::max(
        {3 * maxLag + maxLag / 4 + taps + 1, PitchSearch::reach(maxLag), noiseWindow + order});
    const std::int64_t reach = analysisLength;
    std::int64_t size = 1;
    while (size < reach + silentAfter + crossfade + 64) {
        size *= 2;
    }
    historyMask = size - 1;
    history = std::make_unique<float[]>(static_cast<std::size_t>(size));
    missingScratch = std::make_unique<float[]>(static_cast<std::size_t>(maxBlock));
    analysis = std::make_unique<float[]>(static_cast<std::size_t>(analysisLength));
    future = std::make_unique<float[]>(static_cast<std::size_t>(futureLength));
    reversed = std::make_unique<float[]>(static_cast<std::size_t>(futureLength));
    backward = std::make_unique<float[]>(static_cast<std::size_t>(silentAfter));
    windowed = std::make_unique<float[]>(static_cast<std::size_t>(noiseWindow));
    noiseShape = std::make_unique<float[]>(static_cast<std::size_t>(noiseWindow));
    for (std::int64_t n = 0; n < noiseWindow; ++n) {
        const double w =
            0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (static_cast<double>(n) + 0.5) /
                                 static_cast<double>(noiseWindow));
        noiseShape[static_cast<std::size_t>(n)] = static_cast<float>(w);
        noiseShapePower += w * w;
    }
    lowPass = std::make_unique<float[]>(static_cast<std::size_t>(edgeTaps));
    WindowedSinc::lowPass(lowPass.get(), edgeTaps, edgeLowPassHz / rate_);
    edgeRamp = std::make_unique<float[]>(static_cast<std::size_t>(crossfade));
    for (std::int64_t t = 0; t < crossfade; ++t) {
        edgeRamp[static_cast<std::size_t>(t)] = static_cast<float>(
            0.5 - 0.5 * std::cos(std::numbers::pi * (static_cast<double>(t) + 0.5) /
                                 static_cast<double>(crossfade)));
    }
    openingLength = crossfade + edgeTaps / 2;
    opening = std::make_unique<float[]>(static_cast<std::size_t>(openingLength));
    edgeScratch = std::make_unique<float[]>(static_cast<std::size_t>(crossfade));
    edgeInput = std::make_unique<float[]>(static_cast<std::size_t>(openingLength + edgeTaps));
    forget();
}

void Concealment::Repetition::start(double lag) {
    period = lag;
    overlap = std::max<std::int64_t>(1, static_cast<std::int64_t>(period / 4.0));
    pos = -period;
    jump = period;
    periods = 3;
}

template <class Source>
float Concealment::repeat(Repetition& r, const Source& source, std::int64_t done) const {
    // The repeated stretch ends half the interpolator's length before the
    // newest sample, in an overlap-add with what preceded its start, so
    // that each join continues where the next stretch begins.
    constexpr double end = -static_cast<double>(taps / 2);
    float x = sinc.at(source, r.pos);
    const double into = r.pos - (end - static_cast<double>(r.overlap));
    if (into >= 0.0) {
        const auto a =
            static_cast<float>(std::min(1.0, (into + 1.0) / static_cast<double>(r.overlap + 1)));
        x = (1.0f - a) * x + a * sinc.at(source, r.pos - r.jump);
    }
    // Interpolation may overshoot the samples a little.
    x = std::clamp(x, -r.limit, r.limit);
    r.pos += 1.0;
    if (r.pos >= end) {
        r.pos -= r.jump;
        // Later joins repeat two, then three periods: fewer joins, and less
        // of a buzz on a long hole.
        const std::int64_t periods =
            std::min(r.periods, 1 + std::min<std::int64_t>(2, done / holdSamples));
        r.jump = static_cast<double>(periods) * r.period;
    }
    return x;
}

float Concealment::levelAt(std::int64_t done) const {
    if (done < holdSamples) {
        return 1.0f;
    }
    if (done < silentAfter) {
        return 1.0f - static_cast<float>(done - holdSamples) /
                          static_cast<float>(silentAfter - holdSamples);
    }
    return 0.0f;
}

void Concealment::forget() {
    std::fill(history.get(), history.get() + historyMask + 1, 0.0f);
    head = 0;
    active = false;
    endKnown = false;
    weight = 0.0f;
}

// Audio thread. Wait-free: no allocation, no lock, no system call.
void Concealment::read(JitterBuffer& jb, float* out, std::int64_t count) {
    for (std::int64_t done = 0; done < count; done += maxBlock) {
        const std::int64_t n = std::min(maxBlock, count - done);
        const std::int64_t underruns = jb.underruns.load(std::memory_order_relaxed);
        const std::int64_t before = jb.readPosition();
        jb.read(out + done, n, 1.0f, missingScratch.get());
        const std::int64_t frames = jb.packetFrames.load(std::memory_order_relaxed);
        if (frames > 0) {
            packetSize = frames;
        }
        // Only a piece that the buffer delivered whole from its ring ends
        // where the buffer's reader stands: then its samples' positions are
        // known, and so is what follows a gap among them.
        const bool whole = jb.underruns.load(std::memory_order_relaxed) == underruns &&
                           jb.readPosition() != before;
        conceal(out + done, missingScratch.get(), n, whole ? &jb : nullptr);
    }
}

// Audio thread. Wait-free: no allocation, no lock, no system call. O(count),
// plus the analysis at the start of each concealment (a few tens of
// thousands of multiply-adds).
void Concealment::process(float* out, const float* missing, std::int64_t count) {
    conceal(out, missing, count, nullptr);
}

// Audio thread. Wait-free: no allocation, no lock, no system call. O(count),
// plus the analysis at the start of each concealment.
void Concealment::conceal(float* out, const float* missing, std::int64_t count,
                          const JitterBuffer* jb) {
    const float step = 1.0f / static_cast<float>(crossfade);
    for (std::int64_t i = 0; i < count; ++i) {
        const float m = std::clamp(missing[i], 0.0f, 1.0f);
        if (!active) {
            if (m <= 0.0f) {
                history[static_cast<std::size_t>(head & historyMask)] = out[i];
                ++head;
                continue;
            }
            onset = head;
            elapsed = 0;
            counted = 0;
            weight = 0.0f;
            active = true;
            endKnown = false;
            begin();
            if (jb != nullptr && m >= 1.0f) {
                planEnd(*jb, i - count);
            }
        }
        if (endKnown && m <= 0.0f && elapsed == holeLength) {
            // The backward continuation has led into these samples: no
            // crossfade.
            active = false;
            endKnown = false;
            weight = 0.0f;
            history[static_cast<std::size_t>(head & historyMask)] = out[i];
            ++head;
            continue;
        }
        // The continuation's share never falls faster than the crossfade
        // back into real samples allows.
        const float w = std::max(m, weight - step);
        if (w <= 0.0f) {
            active = false;
            endKnown = false;
            history[static_cast<std::size_t>(head & historyMask)] = out[i];
            ++head;
            continue;
        }
        const float level = levelAt(elapsed);
        float c = level > 0.0f ? level * next() : 0.0f;
        bool concealing = level > 0.0f;
        if (endKnown) {
            // Towards the end the backward continuation takes over, across
            // the middle three fifths of the hole.
            const std::int64_t x = holeLength - elapsed; // samples to the end
            float b = 0.0f;
            if (x >= 1) {
                if (x <= backwardLength) {
                    b = levelAt(x - 1) * backward[static_cast<std::size_t>(x - 1)];
                    concealing = true;
                }
            } else if (-x < futureKnown) {
                b = future[static_cast<std::size_t>(-x)];
            }
            const std::int64_t from = holeLength / 5;
            const std::int64_t to = holeLength - from;
            float r = 1.0f;
            if (elapsed < from) {
                r = 0.0f;
            } else if (elapsed < to) {
                const float u =
                    (static_cast<float>(elapsed - from) + 0.5f) / static_cast<float>(to - from);
                r = u * u * (3.0f - 2.0f * u);
            }
            c = (1.0f - r) * c + r * b;
        }
        if (m >= 0.5f && concealing) {
            if (counted % packetSize == 0) {
                concealedPackets.fetch_add(1, std::memory_order_relaxed);
            }
            ++counted;
        }
        // What the buffer delivered is (1 - m) of the real sample; it keeps
        // (1 - w) of it.
        const float real = m < 1.0f ? out[i] * ((1.0f - w) / (1.0f - m)) : 0.0f;
        out[i] = real + w * c;
        weight = w;
        ++elapsed;
        history[static_cast<std::size_t>(head & historyMask)] = out[i];
        ++head;
    }
}

void Concealment::begin() {
    for (std::int64_t j = 0; j < analysisLength; ++j) {
        analysis[static_cast<std::size_t>(j)] = past(j - analysisLength);
    }
    mode = Mode::silent;
    findPitch();
    if (mode == Mode::silent) {
        return;
    }
    const std::int64_t span =
        mode == Mode::voiced ? std::max(noiseWindow, static_cast<std::int64_t>(3.0 * forth.period) +
                                                         forth.overlap + taps)
                             : noiseWindow;
    forth.limit = 0.0f;
    const float* recent = analysis.get() + analysisLength;
    for (std::int64_t n = -std::min(span, analysisLength); n < 0; ++n) {
        forth.limit = std::max(forth.limit, std::fabs(recent[n]));
    }
    if (mode == Mode::voiced) {
        prepareOpening();
    }
}

void Concealment::findPitch() {
    const PitchSearch::Pitch p = pitch.search(analysis.get() + analysisLength, maxLag);
    if (p.score >= voicedAbove) {
        mode = Mode::voiced;
        forth.start(p.period);
        return;
    }
    fitNoise();
}

void Concealment::fitNoise() {
    // Autocorrelation of the windowed last noiseWindow samples, and the
    // prediction filter from it (Levinson-Durbin).
    const float* recent = analysis.get() + analysisLength;
    for (std::int64_t n = 0; n < noiseWindow; ++n) {
        windowed[static_cast<std::size_t>(n)] =
            recent[n - noiseWindow] * noiseShape[static_cast<std::size_t>(n)];
    }
    double r[order + 1] = {};
    autocorrelation(windowed.get(), noiseWindow, order, r);
    const double windowPower = noiseShapePower;
    if (r[0] < silentPower * windowPower) {
        mode = Mode::silent;
        return;
    }
    r[0] *= 1.0001; // a little white noise keeps the filter well inside stability
    double a[order + 1];
    const double err = levinsonDurbin(r, order, a);
    for (int j = 0; j < order; ++j) {
        lpc[j] = a[j + 1];
        memory[j] = recent[-1 - j];
    }
    // Uniform noise in [-x, x] has the power x^2 / 3.
    excitation = static_cast<float>(std::sqrt(3.0 * std::max(0.0, err) / windowPower));
    mode = Mode::noise;
}

void Concealment::planEnd(const JitterBuffer& jb, std::int64_t from) {
    if (mode != Mode::voiced) {
        return;
    }
    const JitterBuffer::AfterGap seen =
        jb.afterGap(from, samplesOf(longestKnownHoleMs, rate) + 1, future.get(), futureLength);
    if (seen.gap == 0) {
        return;
    }
    // The period after the hole: first a search at the full rate near the
    // period before it; unless that finds a clear period, the search of the
    // whole range on the samples after it, read backward, where they hold
    // room for all lags up to a little beyond the period before the hole (a
    // voice that starts in the hole can have had no clear period before it).
    const std::int64_t known = seen.known;
    const std::int64_t lagMax = std::min(maxLag, PitchSearch::longestLagIn(known));
    PitchSearch::Pitch p = pitch.near(future.get(), known, forth.period, pitchChange);
    if (p.score < sureAbove && lagMax >= samplesOf(2.5, rate) &&
        static_cast<double>(lagMax) >= forth.period * pitchChange) {
        for (std::int64_t j = 0; j < known; ++j) {
            reversed[static_cast<std::size_t>(known - 1 - j)] = future[static_cast<std::size_t>(j)];
        }
        p = pitch.search(reversed.get() + known, lagMax);
    }
    if (p.score < voicedAbove) {
        return;
    }
    const double period = p.period;
    const float* f = future.get();
    Repetition back;
    back.start(period);
    // As many periods per join as the known samples hold, up to three.
    const std::int64_t reach = back.overlap + taps + 2;
    const auto whole = static_cast<std::int64_t>(std::ceil(period));
    back.periods = std::min<std::int64_t>(3, (seen.known - reach) / whole);
    if (back.periods < 1) {
        return;
    }
    back.limit = 0.0f;
    for (std::int64_t n = 0; n < std::min(seen.known, back.periods * whole + reach); ++n) {
        back.limit = std::max(back.limit, std::fabs(f[n]));
    }
    // A voice that swells after the hole (a syllable's start) was softer
    // before its end, one that dies away (its release) louder: each period
    // repeated backward is scaled by the ratio of the first period's level
    // to the second's, and never beyond the peak around the hole.
    double swell = 1.0;
    if (seen.known >= 2 * whole) {
        const double first = dot(f, f, whole);
        const double second = dot(f + whole, f + whole, whole);
        if (second > 0.0) {
            swell = std::clamp(std::sqrt(first / second), 0.25, 4.0);
        }
    }
    const float ceiling = std::max(back.limit, forth.limit);
    const double perSample = std::pow(swell, 1.0 / period);
    double scale = swell;
    holeLength = seen.gap;
    futureKnown = seen.known;
    backwardLength = std::min(holeLength, silentAfter);
    const auto source = [this](std::int64_t offset) { return after(offset); };
    for (std::int64_t x = 0; x < backwardLength; ++x) {
        backward[static_cast<std::size_t>(x)] =
            std::clamp(static_cast<float>(scale) * repeat(back, source, x), -ceiling, ceiling);
        scale *= perSample;
    }
    // The edge: the continuation backward to x samples before the end (at
    // -x), the samples after it from 0 on.
    // In a row: element j is at -(n + half) + j.
    constexpr std::int64_t half = edgeTaps / 2;
    const std::int64_t n = std::min(crossfade, backwardLength);
    for (std::int64_t j = 0; j < n + 2 * half; ++j) {
        const std::int64_t t = j - (n + half);
        edgeInput[static_cast<std::size_t>(j)] =
            t >= 0 ? future[static_cast<std::size_t>(std::min(t, futureKnown - 1))]
                   : backward[static_cast<std::size_t>(std::min(-t, backwardLength) - 1)];
    }
    for (std::int64_t x = 1; x <= n; ++x) {
        const auto low =
            static_cast<float>(dot(lowPass.get(), edgeInput.get() + (n - x), edgeTaps));
        const float g = edgeRamp[static_cast<std::size_t>(x - 1)];
        edgeScratch[static_cast<std::size_t>(x - 1)] = std::clamp(
            low + g * (backward[static_cast<std::size_t>(x - 1)] - low), -ceiling, ceiling);
    }
    std::copy(edgeScratch.get(), edgeScratch.get() + n, backward.get());
    endKnown = true;
}

void Concealment::prepareOpening() {
    const auto source = [this](std::int64_t offset) { return past(offset); };
    for (std::int64_t t = 0; t < openingLength; ++t) {
        opening[static_cast<std::size_t>(t)] = repeat(forth, source, t);
    }
    // The history before the onset, the continuation from it on, in a row.
    constexpr std::int64_t half = edgeTaps / 2;
    for (std::int64_t j = 0; j < half; ++j) {
        edgeInput[static_cast<std::size_t>(j)] = past(j - half);
    }
    std::copy(opening.get(), opening.get() + openingLength, edgeInput.get() + half);
    for (std::int64_t t = 0; t < crossfade; ++t) {
        const auto low = static_cast<float>(dot(lowPass.get(), edgeInput.get() + t, edgeTaps));
        const float g = edgeRamp[static_cast<std::size_t>(t)];
        // The filter's ripple may overshoot the peak a little.
        edgeScratch[static_cast<std::size_t>(t)] = std::clamp(
            low + g * (opening[static_cast<std::size_t>(t)] - low), -forth.limit, forth.limit);
    }
    std::copy(edgeScratch.get(), edgeScratch.get() + crossfade, opening.get());
}

float Concealment::next() {
    switch (mode) {
    case Mode::silent:
        return 0.0f;
    case Mode::voiced:
        if (elapsed < openingLength) {
            return opening[static_cast<std::size_t>(elapsed)];
        }
        return repeat(
            forth, [this](std::int64_t offset) { return past(offset); }, elapsed);
    case Mode::noise: {
        noiseState ^= noiseState << 13;
        noiseState ^= noiseState >> 17;
        noiseState ^= noiseState << 5;
        const float u = static_cast<float>(noiseState) * (2.0f / 4294967296.0f) - 1.0f;
        double y = excitation * u;
        for (int j = 0; j < order; ++j) {
            y -= lpc[j] * memory[j];
        }
        for (int j = order - 1; j > 0; --j) {
            memory[j] = memory[j - 1];
        }
        const float v = std::clamp(static_cast<float>(y), -forth.limit, forth.limit);
        memory[0] = v;
        return v;
    }
    }
    return 0.0f;
}
