/*
 * Estimates how long an output signal takes to return in the input, by a whitened (phase-only)
 * cross-correlation. Each add() low-passes one sample pair and keeps every factor-th in two
 * doubled rings; once a whole frame exists, estimate() runs once per hop. It folds the new
 * cross-spectrum into a running average, whitens that, transforms it back to lags and takes the
 * highest one in range. Filter states, average and previous lags carry over until clear(), so
 * pairs must arrive in order and without gaps.
 */
#include "dsp/HowlLoopDelay.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <fftw3.h>

namespace {

// The forward and the inverse plan shared by every estimator (see
// HowlDetector.cpp: the planner runs once, under a lock, before any engine
// starts; executing a plan with other equally aligned arrays is real-time
// safe and thread-safe).
struct Plans {
    fftwf_plan forward = nullptr, inverse = nullptr;
};

const Plans& sharedPlans() {
    static std::once_flag once;
    static Plans plans;
    std::call_once(once, [] {
        const auto n = static_cast<int>(HowlLoopDelay::size);
        float* real = fftwf_alloc_real(HowlLoopDelay::size);
        fftwf_complex* spectrum = fftwf_alloc_complex(HowlLoopDelay::size / 2 + 1);
        plans.forward =
            fftwf_plan_dft_r2c_1d(n, real, spectrum, FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
        plans.inverse =
            fftwf_plan_dft_c2r_1d(n, spectrum, real, FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
        // The arrays only served the planner; each later execution names its own.
        fftwf_free(real);
        fftwf_free(spectrum);
    });
    return plans;
}

} // namespace

HowlLoopDelay::HowlLoopDelay(double sampleRate) : rate(static_cast<float>(sampleRate)) {
    sharedPlans();
    const float decimated = rate / static_cast<float>(factor);
    const float binHz = decimated / static_cast<float>(size);
    lowBin = static_cast<int>(lowHz / binHz);
    // The Nyquist bin stays out: it has no mirrored partner, so the inverse transform would count
    // it once, not twice.
    highBin = std::min(static_cast<int>(highHz / binHz), static_cast<int>(size / 2) - 1);
    // Audio-EQ-cookbook low-passes at 4 kHz, Q of a fourth-order Butterworth.
    const float qs[2] = {0.5412f, 1.3066f};
    // At 48 kHz, w is pi/6 and the first section's alpha 0.5 / 1.0824 = 0.462. Both signals get
    // the same coefficients, so the filters' own delay cancels in the lag.
    for (int k = 0; k < 2; ++k) {
        const double w = 2.0 * M_PI * 4000.0 / sampleRate;
        const double alpha = std::sin(w) / (2.0 * qs[k]);
        const double c = std::cos(w), n = 1.0 + alpha;
        Section s{static_cast<float>((1.0 - c) / 2.0 / n), static_cast<float>((1.0 - c) / n),
                  static_cast<float>((1.0 - c) / 2.0 / n), static_cast<float>(-2.0 * c / n),
                  static_cast<float>((1.0 - alpha) / n)};
        inLow[k] = s;
        outLow[k] = s;
    }
    inRing = fftwf_alloc_real(2 * size);
    outRing = fftwf_alloc_real(2 * size);
    window = fftwf_alloc_real(size);
    frame = fftwf_alloc_real(size);
    inSpectrum = fftwf_alloc_complex(size / 2 + 1);
    outSpectrum = fftwf_alloc_complex(size / 2 + 1);
    whitened = fftwf_alloc_complex(size / 2 + 1);
    lags = fftwf_alloc_real(size);
    crossRe = new double[size / 2 + 1];
    crossIm = new double[size / 2 + 1];
    for (std::int64_t i = 0; i < size; ++i)
        window[i] = static_cast<float>(
            0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(size)));
    clear();
}

HowlLoopDelay::~HowlLoopDelay() {
    fftwf_free(inRing);
    fftwf_free(outRing);
    fftwf_free(window);
    fftwf_free(frame);
    fftwf_free(inSpectrum);
    fftwf_free(outSpectrum);
    fftwf_free(whitened);
    fftwf_free(lags);
    delete[] crossRe;
    delete[] crossIm;
}

// Analysis side.
void HowlLoopDelay::clear() {
    std::fill(inRing, inRing + 2 * size, 0.0f);
    std::fill(outRing, outRing + 2 * size, 0.0f);
    std::fill(crossRe, crossRe + size / 2 + 1, 0.0);
    std::fill(crossIm, crossIm + size / 2 + 1, 0.0);
    for (int k = 0; k < 2; ++k) {
        inLow[k].z1 = inLow[k].z2 = outLow[k].z1 = outLow[k].z2 = 0.0f;
    }
    phase = 0;
    written = 0;
    count = 0;
    lastLag = loop = likely = 0;
    prevLikely = -1;
    lastHeight = 0.0f;
    prevLag = -1;
}

// Analysis side. Wait-free.
bool HowlLoopDelay::add(float in, float out) {
    // Both filters run on the dropped samples too, since their recursion needs the full rate.
    const float x = inLow[1].step(inLow[0].step(in));
    const float y = outLow[1].step(outLow[0].step(out));
    if (++phase < factor)
        return false;
    phase = 0;
    // Each decimated sample twice, so that the newest frame is contiguous.
    const std::int64_t at = written % size;
    inRing[at] = inRing[at + size] = x;
    outRing[at] = outRing[at + size] = y;
    ++written;
    // Waits until the rings hold a whole frame; shift moves the hop grid, e.g. hop 4 and shift 1
    // give turns at written 3, 7, 11.
    if (written < size || (written + shift) % hop != 0)
        return false;
    estimate();
    return true;
}

void HowlLoopDelay::estimate() {
    const Plans& plans = sharedPlans();
    // With size 8 and written 11, from is 3 and slots 3 to 10 hold samples 3 to 10 in order.
    const std::int64_t from = written % size; // the oldest of the newest frame
    auto* inS = static_cast<fftwf_complex*>(inSpectrum);
    auto* outS = static_cast<fftwf_complex*>(outSpectrum);
    for (std::int64_t i = 0; i < size; ++i)
        frame[i] = inRing[from + i] * window[i];
    fftwf_execute_dft_r2c(plans.forward, frame, inS);
    for (std::int64_t i = 0; i < size; ++i)
        frame[i] = outRing[from + i] * window[i];
    fftwf_execute_dft_r2c(plans.forward, frame, outS);
    // The input against the output: the input lags by the loop's delay.
    auto* w = static_cast<fftwf_complex*>(whitened);
    double loudest = 0.0;
    for (std::int64_t k = 0; k <= size / 2; ++k) {
        const double re = static_cast<double>(inS[k][0]) * outS[k][0] +
                          static_cast<double>(inS[k][1]) * outS[k][1];
        const double im = static_cast<double>(inS[k][1]) * outS[k][0] -
                          static_cast<double>(inS[k][0]) * outS[k][1];
        // Averaged as complex numbers, so that a steady delay's phases add up while those of
        // unrelated sound tend to cancel.
        crossRe[k] = keep * crossRe[k] + (1.0 - keep) * re;
        crossIm[k] = keep * crossIm[k] + (1.0 - keep) * im;
        if (k >= lowBin && k <= highBin)
            loudest = std::max(loudest, std::hypot(crossRe[k], crossIm[k]));
    }
    // Bins far below the loudest (a steady tone's, a voice's gaps between
    // partials) hold no sound of their own: whitened, their noise would
    // weigh as much as a partial. They count as nothing.
    const double floor = loudest * floorRatio;
    for (std::int64_t k = 0; k <= size / 2; ++k) {
        const double m = std::hypot(crossRe[k], crossIm[k]);
        // Being above floor already rules out 0 / 0; the 1e-30 also drops the remains of an
        // average decaying in silence.
        const bool used = k >= lowBin && k <= highBin && m > floor && m > 1e-30;
        w[k][0] = used ? static_cast<float>(crossRe[k] / m) : 0.0f;
        w[k][1] = used ? static_cast<float>(crossIm[k] / m) : 0.0f;
    }
    // This transform may destroy its input, so whitened is refilled each time and the average
    // lives in crossRe and crossIm.
    fftwf_execute_dft_c2r(plans.inverse, w, lags);
    // A perfect coherence at one lag sums to twice the bins' count.
    const float full = 2.0f * static_cast<float>(highBin - lowBin + 1);
    const float decimated = rate / static_cast<float>(factor);
    const auto lo = static_cast<std::int64_t>(shortestMs * 0.001f * decimated);
    // Lags above size / 2 stand for negative delays in the circular result, hence the cap.
    const auto hi =
        std::min<std::int64_t>(static_cast<std::int64_t>(longestMs * 0.001f * decimated), size / 2);
    std::int64_t best = lo;
    double square = 0.0;
    for (std::int64_t i = lo; i <= hi; ++i) {
        square += static_cast<double>(lags[i]) * lags[i];
        if (lags[i] > lags[best])
            best = i;
    }
    const double rms = std::sqrt(square / static_cast<double>(hi - lo + 1));
    lastStands = rms > 0.0 ? static_cast<float>(lags[best] / rms) : 0.0f;
    ++count;
    // Back in full-rate samples, so in steps of factor. Set even when the peak is weak; only
    // likely and loop are gated.
    lastLag = best * factor;
    lastHeight = lags[best] / full;
    const auto near = static_cast<std::int64_t>(likelyMs * 0.001f * rate);
    if (lastHeight >= likelyHeight && lastStands >= likelyStands) {
        // Needs two passing estimates in a row that agree. With near at 24, lags 960, 972, 1200
        // give 0, 972, 0; the 1200 becomes the new reference, and a failed estimate clears it.
        likely = prevLikely >= 0 && std::llabs(lastLag - prevLikely) <= near ? lastLag : 0;
        prevLikely = lastLag;
    } else {
        likely = 0;
        prevLikely = -1;
    }
    const auto stable = static_cast<std::int64_t>(stableMs * 0.001f * rate);
    // The same scheme with its own thresholds, tolerance and reference, so either result can lapse
    // without the other.
    if (lastHeight >= peakHeight && lastStands >= peakStands) {
        loop = prevLag >= 0 && std::llabs(lastLag - prevLag) <= stable ? lastLag : 0;
        prevLag = lastLag;
    } else {
        loop = 0;
        prevLag = -1;
    }
}
