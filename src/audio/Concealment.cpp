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
      noiseWindow(samplesOf(20.0, rate_)) {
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
    windowed = std::make_unique<float[]>(static_cast<std::size_t>(noiseWindow));
    noiseShape = std::make_unique<float[]>(static_cast<std::size_t>(noiseWindow));
    for (std::int64_t n = 0; n < noiseWindow; ++n) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (static_cast<double>(n) + 0.5) /
                                              static_cast<double>(noiseWindow));
        noiseShape[static_cast<std::size_t>(n)] = static_cast<float>(w);
        noiseShapePower += w * w;
    }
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

float Concealment::between(double offset) const {
    const double whole = std::floor(offset);
    const auto f = static_cast<int>(std::lround((offset - whole) * fractions));
    const float* k = kernel.get() + f * taps;
    const auto first = static_cast<std::int64_t>(whole) - taps / 2 + 1;
    float sum = 0.0f;
    for (int t = 0; t < taps; ++t) {
        sum += k[t] * past(first + t);
    }
    return sum;
}

void Concealment::forget() {
    std::fill(history.get(), history.get() + historyMask + 1, 0.0f);
    head = 0;
    active = false;
    weight = 0.0f;
}

// Audio thread. Wait-free: no allocation, no lock, no system call.
void Concealment::read(JitterBuffer& jb, float* out, std::int64_t count) {
    for (std::int64_t done = 0; done < count; done += maxBlock) {
        const std::int64_t n = std::min(maxBlock, count - done);
        jb.read(out + done, n, 1.0f, missingScratch.get());
        process(out + done, missingScratch.get(), n);
    }
}

// Audio thread. Wait-free: no allocation, no lock, no system call. O(count),
// plus the analysis at the start of each concealment (a few tens of
// thousands of multiply-adds).
void Concealment::process(float* out, const float* missing, std::int64_t count) {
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
            weight = 0.0f;
            active = true;
            begin();
        }
        // The continuation's share never falls faster than the crossfade
        // back into real samples allows.
        const float w = std::max(m, weight - step);
        if (w <= 0.0f) {
            active = false;
            history[static_cast<std::size_t>(head & historyMask)] = out[i];
            ++head;
            continue;
        }
        float level = 0.0f;
        if (elapsed < holdSamples) {
            level = 1.0f;
        } else if (elapsed < silentAfter) {
            level = 1.0f - static_cast<float>(elapsed - holdSamples) /
                               static_cast<float>(silentAfter - holdSamples);
        }
        const float c = level > 0.0f ? level * next() : 0.0f;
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
            ? std::max(noiseWindow, static_cast<std::int64_t>(3.0 * period) + overlap + taps)
            : noiseWindow;
    limit = 0.0f;
    const float* recent = analysis.get() + analysisLength;
    for (std::int64_t n = -std::min(span, analysisLength); n < 0; ++n) {
        limit = std::max(limit, std::fabs(recent[n]));
    }
}

void Concealment::findPitch() {
    // Coarse: normalised autocorrelation of the decimated history (sums of
    // `decimation` samples) between its newest lagD points and the lagD
    // points t earlier.
    const std::int64_t lagD = coarseMaxLag(maxLag);
    const std::int64_t minD = std::max<std::int64_t>(1, minLag / decimation - 1);
    const std::int64_t nd = 2 * lagD + 1;
    const float* recent = analysis.get() + analysisLength;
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
        return;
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
    double score = 0.0;
    if (best > 0.0 && chosen != 0) {
        const std::int64_t around = chosen * decimation;
        const std::int64_t w = std::clamp(around, samplesOf(2.5, rate), maxLag);
        const float* tail = recent - w;
        const double ew = dot(tail, tail, w);
        const std::int64_t lo = std::max(minLag, around - decimation - 1);
        const std::int64_t hi = std::min(maxLag, around + decimation + 1);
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
    if (score >= voicedAbove) {
        mode = Mode::voiced;
        overlap = std::max<std::int64_t>(1, static_cast<std::int64_t>(period / 4.0));
        pos = -period;
        jump = period;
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

float Concealment::next() {
    switch (mode) {
    case Mode::silent:
        return 0.0f;
    case Mode::voiced: {
        // The repeated stretch ends half the interpolator's length before
        // the newest sample, in an overlap-add with what preceded its start,
        // so that each join continues where the next stretch begins.
        constexpr double end = -static_cast<double>(taps / 2);
        float x = between(pos);
        const double into = pos - (end - static_cast<double>(overlap));
        if (into >= 0.0) {
            const auto a =
                static_cast<float>(std::min(1.0, (into + 1.0) / static_cast<double>(overlap + 1)));
            x = (1.0f - a) * x + a * between(pos - jump);
        }
        // Interpolation may overshoot the samples a little.
        x = std::clamp(x, -limit, limit);
        pos += 1.0;
        if (pos >= end) {
            pos -= jump;
            // Later joins repeat two, then three periods: fewer joins, and
            // less of a buzz on a long hole.
            const std::int64_t periods = 1 + std::min<std::int64_t>(2, elapsed / holdSamples);
            jump = static_cast<double>(periods) * period;
        }
        return x;
    }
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
        const float v = std::clamp(static_cast<float>(y), -limit, limit);
        memory[0] = v;
        return v;
    }
    }
    return 0.0f;
}
