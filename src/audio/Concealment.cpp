#include "audio/Concealment.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

// The pitch search runs on the history decimated by this factor, then
// refines the period at the full rate around the best coarse lag.
constexpr std::int64_t decimation = 4;
// A shorter period whose score is within this share of the best one wins:
// the repetition wants the fundamental, not a multiple of it.
constexpr double fundamentalShare = 0.9;
// Below this mean square the history is silence and so is its continuation.
constexpr double silentPower = 1e-12;
// The repetition reads the history between samples through a windowed sinc
// of this many taps, tabulated at this many fractions of a sample.
constexpr int taps = 8;
constexpr int fractions = 64;

std::int64_t samplesOf(double ms, double rate) {
    return static_cast<std::int64_t>(std::lround(ms * rate / 1000.0));
}

std::int64_t coarseMaxLag(std::int64_t maxLag) {
    return maxLag / decimation + 1;
}

// Sum of a[i] * b[i] over n samples, in four independent partial sums.
double dot(const float* a, const float* b, std::int64_t n) {
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    std::int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    for (; i < n; ++i) {
        s0 += a[i] * b[i];
    }
    return static_cast<double>(s0 + s1) + static_cast<double>(s2 + s3);
}

} // namespace

Concealment::Concealment(double rate_, std::int64_t maxBlock_)
    : rate(rate_), maxBlock(std::max<std::int64_t>(1, maxBlock_)),
      minLag(std::max<std::int64_t>(2, std::lround(rate_ / maxPitchHz))),
      maxLag(static_cast<std::int64_t>(std::ceil(rate_ / minPitchHz))),
      holdSamples(samplesOf(holdMs, rate_)), silentAfter(samplesOf(silentAfterMs, rate_)),
      crossfade(std::max<std::int64_t>(1, samplesOf(crossfadeMs, rate_))),
      noiseWindow(samplesOf(20.0, rate_)), futureLength(3 * maxLag + maxLag / 4 + taps + 2),
      packetSize(std::max<std::int64_t>(1, samplesOf(5.0, rate_))) {
    // The history must hold what the pitch search and the repetition of
    // three periods reach back to, while the concealment itself is written
    // into it for as long as the repetition still reads.
    const std::int64_t lagD = coarseMaxLag(maxLag);
    analysisLength = std::max({3 * maxLag + maxLag / 4 + taps + 1,
                               (2 * lagD + 1) * decimation, 2 * maxLag + decimation + 2,
                               noiseWindow + order});
    const std::int64_t reach = analysisLength;
    std::int64_t size = 1;
    while (size < reach + silentAfter + crossfade + 64) {
        size *= 2;
    }
    historyMask = size - 1;
    history = std::make_unique<float[]>(static_cast<std::size_t>(size));
    missingScratch = std::make_unique<float[]>(static_cast<std::size_t>(maxBlock));
    coarse = std::make_unique<float[]>(static_cast<std::size_t>(2 * lagD + 1));
    scores = std::make_unique<double[]>(static_cast<std::size_t>(lagD + 2));
    analysis = std::make_unique<float[]>(static_cast<std::size_t>(analysisLength));
    future = std::make_unique<float[]>(static_cast<std::size_t>(futureLength));
    reversed = std::make_unique<float[]>(static_cast<std::size_t>(futureLength));
    backward = std::make_unique<float[]>(static_cast<std::size_t>(silentAfter));
    windowed = std::make_unique<float[]>(static_cast<std::size_t>(noiseWindow));
    noiseShape = std::make_unique<float[]>(static_cast<std::size_t>(noiseWindow));
    for (std::int64_t n = 0; n < noiseWindow; ++n) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (static_cast<double>(n) + 0.5) /
                                              static_cast<double>(noiseWindow));
        noiseShape[static_cast<std::size_t>(n)] = static_cast<float>(w);
        noiseShapePower += w * w;
    }
    lowPass = std::make_unique<float[]>(static_cast<std::size_t>(edgeTaps));
    {
        // Windowed sinc (Blackman), unit gain at 0 Hz.
        const double fc = edgeLowPassHz / rate_;
        double sum = 0.0;
        for (int k = 0; k < edgeTaps; ++k) {
            const double x = static_cast<double>(k - edgeTaps / 2);
            const double sinc = x == 0.0 ? 2.0 * fc
                                         : std::sin(2.0 * std::numbers::pi * fc * x) /
                                               (std::numbers::pi * x);
            const double phase = 2.0 * std::numbers::pi * k / (edgeTaps - 1);
            const double window = 0.42 - 0.5 * std::cos(phase) + 0.08 * std::cos(2.0 * phase);
            lowPass[static_cast<std::size_t>(k)] = static_cast<float>(sinc * window);
            sum += sinc * window;
        }
        for (int k = 0; k < edgeTaps; ++k) {
            lowPass[static_cast<std::size_t>(k)] /= static_cast<float>(sum);
        }
    }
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
    kernel = std::make_unique<float[]>(static_cast<std::size_t>((fractions + 1) * taps));
    for (int f = 0; f <= fractions; ++f) {
        const double frac = static_cast<double>(f) / fractions;
        double sum = 0.0;
        for (int t = 0; t < taps; ++t) {
            // Tap t weighs the sample at floor(offset) - taps / 2 + 1 + t.
            const double x = static_cast<double>(t - taps / 2 + 1) - frac;
            const double sinc =
                x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
            const double window = 0.5 + 0.5 * std::cos(std::numbers::pi * x / (taps / 2));
            kernel[static_cast<std::size_t>(f * taps + t)] = static_cast<float>(sinc * window);
            sum += sinc * window;
        }
        for (int t = 0; t < taps; ++t) {
            kernel[static_cast<std::size_t>(f * taps + t)] /= static_cast<float>(sum);
        }
    }
    forget();
}

void Concealment::Repetition::start(double lag) {
    period = lag;
    overlap = std::max<std::int64_t>(1, static_cast<std::int64_t>(period / 4.0));
    pos = -period;
    jump = period;
    periods = 3;
}

template <class Source> float Concealment::between(const Source& source, double offset) const {
    const double whole = std::floor(offset);
    const auto f = static_cast<int>(std::lround((offset - whole) * fractions));
    const float* k = kernel.get() + f * taps;
    const auto first = static_cast<std::int64_t>(whole) - taps / 2 + 1;
    float sum = 0.0f;
    for (int t = 0; t < taps; ++t) {
        sum += k[t] * source(first + t);
    }
    return sum;
}

template <class Source>
float Concealment::repeat(Repetition& r, const Source& source, std::int64_t done) const {
    // The repeated stretch ends half the interpolator's length before the
    // newest sample, in an overlap-add with what preceded its start, so
    // that each join continues where the next stretch begins.
    constexpr double end = -static_cast<double>(taps / 2);
    float x = between(source, r.pos);
    const double into = r.pos - (end - static_cast<double>(r.overlap));
    if (into >= 0.0) {
        const auto a =
            static_cast<float>(std::min(1.0, (into + 1.0) / static_cast<double>(r.overlap + 1)));
        x = (1.0f - a) * x + a * between(source, r.pos - r.jump);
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
                const float u = (static_cast<float>(elapsed - from) + 0.5f) /
                                static_cast<float>(to - from);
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
        mode == Mode::voiced
            ? std::max(noiseWindow,
                       static_cast<std::int64_t>(3.0 * forth.period) + forth.overlap + taps)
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
    double score = 0.0;
    const double period = pitchOf(analysis.get() + analysisLength, maxLag, score);
    if (score >= voicedAbove) {
        mode = Mode::voiced;
        forth.start(period);
        return;
    }
    fitNoise();
}

double Concealment::pitchOf(const float* recent, std::int64_t lagMax, double& score) {
    // Coarse: normalised autocorrelation of the decimated history (sums of
    // `decimation` samples) between its newest lagD points and the lagD
    // points t earlier.
    score = 0.0;
    const std::int64_t lagD = coarseMaxLag(lagMax);
    const std::int64_t minD = std::max<std::int64_t>(1, minLag / decimation - 1);
    const std::int64_t nd = 2 * lagD + 1;
    for (std::int64_t j = 0; j < nd; ++j) {
        float sum = 0.0f;
        for (std::int64_t q = 0; q < decimation; ++q) {
            sum += recent[-(nd - j) * decimation + q];
        }
        coarse[static_cast<std::size_t>(j)] = sum;
    }
    const float* y = coarse.get() + (nd - lagD); // the newest lagD points
    double e0 = 0.0;
    for (std::int64_t j = 0; j < lagD; ++j) {
        e0 += static_cast<double>(y[j]) * y[j];
    }
    if (e0 < silentPower * static_cast<double>(lagD * decimation * decimation)) {
        return 0.0;
    }
    double et = 0.0;
    for (std::int64_t j = 0; j < lagD; ++j) {
        et += static_cast<double>(y[j - minD]) * y[j - minD];
    }
    double best = 0.0;
    for (std::int64_t t = minD; t <= lagD; ++t) {
        if (t > minD) {
            et += static_cast<double>(y[-t]) * y[-t] -
                  static_cast<double>(y[lagD - t]) * y[lagD - t];
        }
        const double c = dot(y, y - t, lagD);
        const double s = et > 0.0 ? c / std::sqrt(e0 * et) : 0.0;
        scores[static_cast<std::size_t>(t)] = s;
        best = std::max(best, s);
    }
    // The shortest lag that is a local peak close to the best score.
    std::int64_t chosen = 0;
    for (std::int64_t t = minD + 1; t < lagD && chosen == 0; ++t) {
        const double s = scores[static_cast<std::size_t>(t)];
        if (s >= fundamentalShare * best && s >= scores[static_cast<std::size_t>(t - 1)] &&
            s >= scores[static_cast<std::size_t>(t + 1)]) {
            chosen = t;
        }
    }

    // Fine: the period at the full rate around the coarse one, scored on
    // the last two periods (at least 5 ms).
    double period = 0.0;
    if (best > 0.0 && chosen != 0) {
        const std::int64_t around = chosen * decimation;
        const std::int64_t w = std::clamp(around, samplesOf(2.5, rate), lagMax);
        const float* tail = recent - w;
        const double ew = dot(tail, tail, w);
        const std::int64_t lo = std::max(minLag, around - decimation - 1);
        const std::int64_t hi = std::min(lagMax, around + decimation + 1);
        double fine[2 * decimation + 3] = {};
        std::int64_t bestLag = 0;
        for (std::int64_t lag = lo; lag <= hi; ++lag) {
            const double c = dot(tail, tail - lag, w);
            const double el = dot(tail - lag, tail - lag, w);
            const double s = el > 0.0 ? c / std::sqrt(ew * el) : 0.0;
            fine[lag - lo] = s;
            if (s > score) {
                score = s;
                bestLag = lag;
            }
        }
        // The period's fraction from a parabola through the peak.
        period = static_cast<double>(bestLag);
        if (bestLag > lo && bestLag < hi) {
            const double l = fine[bestLag - 1 - lo], m = fine[bestLag - lo], r = fine[bestLag + 1 - lo];
            const double curve = l - 2.0 * m + r;
            if (curve < 0.0) {
                period += std::clamp(0.5 * (l - r) / curve, -0.5, 0.5);
            }
        }
    }
    return period;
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
    for (int k = 0; k <= order; ++k) {
        r[k] = dot(windowed.get() + k, windowed.get(), noiseWindow - k);
    }
    const double windowPower = noiseShapePower;
    if (r[0] < silentPower * windowPower) {
        mode = Mode::silent;
        return;
    }
    r[0] *= 1.0001; // a little white noise keeps the filter well inside stability
    double a[order + 1] = {1.0};
    double err = r[0];
    for (int i = 1; i <= order; ++i) {
        double acc = r[i];
        for (int j = 1; j < i; ++j) {
            acc += a[j] * r[i - j];
        }
        const double k = -acc / err;
        // Rounding can make a reflection reach 1 on a nearly tonal stretch:
        // the filter then stops at the order before, which is stable.
        if (!(std::fabs(k) < 0.9999)) {
            break;
        }
        double next[order + 1];
        for (int j = 1; j < i; ++j) {
            next[j] = a[j] + k * a[i - j];
        }
        for (int j = 1; j < i; ++j) {
            a[j] = next[j];
        }
        a[i] = k;
        err *= 1.0 - k * k;
    }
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
    const std::int64_t lagMax = std::min(maxLag, (known - 3 * decimation) / 2);
    double score = 0.0;
    double period = pitchNear(forth.period, known, score);
    if (score < sureAbove && lagMax >= samplesOf(2.5, rate) &&
        static_cast<double>(lagMax) >= forth.period * pitchChange) {
        for (std::int64_t j = 0; j < known; ++j) {
            reversed[static_cast<std::size_t>(known - 1 - j)] = future[static_cast<std::size_t>(j)];
        }
        period = pitchOf(reversed.get() + known, lagMax, score);
    }
    if (score < voicedAbove) {
        return;
    }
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
        backward[static_cast<std::size_t>(x)] = std::clamp(
            static_cast<float>(scale) * repeat(back, source, x), -ceiling, ceiling);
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
        const auto low = static_cast<float>(
            dot(lowPass.get(), edgeInput.get() + (n - x), edgeTaps));
        const float g = edgeRamp[static_cast<std::size_t>(x - 1)];
        edgeScratch[static_cast<std::size_t>(x - 1)] = std::clamp(
            low + g * (backward[static_cast<std::size_t>(x - 1)] - low), -ceiling, ceiling);
    }
    std::copy(edgeScratch.get(), edgeScratch.get() + n, backward.get());
    endKnown = true;
}

double Concealment::pitchNear(double before, std::int64_t known, double& score) const {
    score = 0.0;
    const std::int64_t w =
        std::clamp<std::int64_t>(std::lround(before), samplesOf(2.5, rate), maxLag);
    const std::int64_t lo =
        std::max(minLag, static_cast<std::int64_t>(std::floor(before / pitchChange)));
    const std::int64_t hi =
        std::min(maxLag, static_cast<std::int64_t>(std::ceil(before * pitchChange)));
    if (lo >= hi || known < w + hi + 1) {
        return 0.0;
    }
    const float* f = future.get();
    const double e0 = dot(f, f, w);
    if (e0 < silentPower * static_cast<double>(w)) {
        return 0.0;
    }
    auto at = [&](std::int64_t lag, double el) {
        return el > 0.0 ? dot(f, f + lag, w) / std::sqrt(e0 * el) : 0.0;
    };
    double el = dot(f + lo, f + lo, w);
    std::int64_t bestLag = 0;
    for (std::int64_t lag = lo; lag <= hi; ++lag) {
        if (lag > lo) {
            const double gone = f[lag - 1], come = f[lag - 1 + w];
            el += come * come - gone * gone;
        }
        const double s = at(lag, el);
        if (s > score) {
            score = s;
            bestLag = lag;
        }
    }
    double period = static_cast<double>(bestLag);
    if (bestLag > lo && bestLag < hi) {
        const double l = at(bestLag - 1, dot(f + bestLag - 1, f + bestLag - 1, w));
        const double r = at(bestLag + 1, dot(f + bestLag + 1, f + bestLag + 1, w));
        const double curve = l - 2.0 * score + r;
        if (curve < 0.0) {
            period += std::clamp(0.5 * (l - r) / curve, -0.5, 0.5);
        }
    }
    return period;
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
        return repeat(forth, [this](std::int64_t offset) { return past(offset); }, elapsed);
    case Mode::noise: {
        noiseState ^= noiseState << 13;
        noiseState ^= noiseState >> 17;
        noiseState ^= noiseState << 5;
        const float u =
            static_cast<float>(noiseState) * (2.0f / 4294967296.0f) - 1.0f;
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
