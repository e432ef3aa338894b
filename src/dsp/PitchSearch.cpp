/*
 * Finds the lag at which a signal best matches itself, either over the whole range or around a
 * known period. The whole-range search scores lags on sums of four samples, picks one and rescans
 * the full-rate samples around it, looking back from the end of the signal; the guided one looks
 * forward from the start and scans full-rate lags directly. Both divide by the energies of the two
 * windows compared, so loudness cancels out. The whole-range search overwrites the object's
 * scratch arrays, so calls to it on one object must not overlap.
 */
#include "dsp/PitchSearch.h"

#include <algorithm>
#include <cmath>

#include "dsp/Dot.h"
#include "dsp/Parabola.h"

PitchSearch::PitchSearch(std::int64_t minLag_, std::int64_t maxLag_, std::int64_t minWindow_)
    : minLag(minLag_), maxLag(maxLag_), minWindow(minWindow_) {
    const std::int64_t lagD = coarseMaxLag(maxLag);
    coarse = std::make_unique<float[]>(static_cast<std::size_t>(2 * lagD + 1));
    scores = std::make_unique<double[]>(static_cast<std::size_t>(lagD + 2));
}

// The larger of what the two passes need: for lagMax 100, lagD is 26 and the coarse pass reads 53
// * 4 = 212 samples, against 206 allowed for the fine one.
std::int64_t PitchSearch::reach(std::int64_t lagMax) {
    return std::max((2 * coarseMaxLag(lagMax) + 1) * decimation, 2 * lagMax + decimation + 2);
}

PitchSearch::Pitch PitchSearch::search(const float* recent, std::int64_t lagMax) {
    // Coarse: normalised autocorrelation of the decimated signal (sums of
    // `decimation` samples) between its newest lagD points and the lagD
    // points t earlier.
    double score = 0.0;
    const std::int64_t lagD = coarseMaxLag(lagMax);
    // One step below minLag, because the peak test needs a left neighbour: minLag 80 gives 19, so
    // 20 (80 samples) is the first candidate.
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
    // Four equal samples sum to 16 times the power of one, hence decimation squared. Returning
    // here also keeps a zero e0 out of the division below.
    if (e0 < silentPower * static_cast<double>(lagD * decimation * decimation)) {
        return {};
    }
    double et = 0.0;
    for (std::int64_t j = 0; j < lagD; ++j) {
        et += static_cast<double>(y[j - minD]) * y[j - minD];
    }
    double best = 0.0;
    for (std::int64_t t = minD; t <= lagD; ++t) {
        if (t > minD) {
            // One lag further back, the window gains y[-t] and drops y[lagD - t], which spares a
            // full sum.
            et +=
                static_cast<double>(y[-t]) * y[-t] - static_cast<double>(y[lagD - t]) * y[lagD - t];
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
        // With peaks of 0.95 at lag 25 and 0.97 at lag 50 the limit is 0.873, so 25 wins. Without
        // the neighbour tests a point on the flank before the peak could be taken.
        if (s >= fundamentalShare * best && s >= scores[static_cast<std::size_t>(t - 1)] &&
            s >= scores[static_cast<std::size_t>(t + 1)]) {
            chosen = t;
        }
    }

    // Fine: the period at the full rate around the coarse one, scored on
    // the last period (at least minWindow samples).
    double period = 0.0;
    if (best > 0.0 && chosen != 0) {
        const std::int64_t around = chosen * decimation;
        const std::int64_t w = std::clamp(around, minWindow, lagMax);
        const float* tail = recent - w;
        const double ew = dot(tail, tail, w);
        const std::int64_t lo = std::max(minLag, around - decimation - 1);
        const std::int64_t hi = std::min(lagMax, around + decimation + 1);
        // lo to hi spans at most 2 * 5 + 1 = 11 lags, exactly this size.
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
        period = static_cast<double>(bestLag);
        // A lag at either end lacks a neighbour for the parabola, and bestLag 0 (no positive
        // score) lies below lo, so the period then stays as it is.
        if (bestLag > lo && bestLag < hi) {
            period +=
                parabolaPeak(fine[bestLag - 1 - lo], fine[bestLag - lo], fine[bestLag + 1 - lo]);
        }
    }
    return {period, score};
}

PitchSearch::Pitch PitchSearch::near(const float* x, std::int64_t known, double before,
                                     double change) const {
    const std::int64_t w = std::clamp<std::int64_t>(std::lround(before), minWindow, maxLag);
    const std::int64_t lo =
        std::max(minLag, static_cast<std::int64_t>(std::floor(before / change)));
    const std::int64_t hi = std::min(maxLag, static_cast<std::int64_t>(std::ceil(before * change)));
    // For before 100 and change 1.25 the lags are 80 to 125; with w = 100 that takes 226 known
    // samples.
    if (lo >= hi || known < w + hi + 1) {
        return {};
    }
    const double e0 = dot(x, x, w);
    if (e0 < silentPower * static_cast<double>(w)) {
        return {};
    }
    auto at = [&](std::int64_t lag, double el) {
        return el > 0.0 ? dot(x, x + lag, w) / std::sqrt(e0 * el) : 0.0;
    };
    double el = dot(x + lo, x + lo, w);
    double score = 0.0;
    std::int64_t bestLag = 0;
    for (std::int64_t lag = lo; lag <= hi; ++lag) {
        if (lag > lo) {
            const double gone = x[lag - 1], come = x[lag - 1 + w];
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
        // el has slid on to hi by now, so the neighbours' energies are summed afresh.
        const double l = at(bestLag - 1, dot(x + bestLag - 1, x + bestLag - 1, w));
        const double r = at(bestLag + 1, dot(x + bestLag + 1, x + bestLag + 1, w));
        period += parabolaPeak(l, score, r);
    }
    return {period, score};
}
