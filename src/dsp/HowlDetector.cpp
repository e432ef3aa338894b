#include "dsp/HowlDetector.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include <fftw3.h>

#include "dsp/Parabola.h"

namespace {

constexpr int historyHops = HowlDetector::segments * HowlDetector::segmentHops + 1;

// One real-to-complex plan of `size` points for every detector: FFTW's
// planner is neither real-time safe nor thread-safe, so it runs once, under
// a lock, before any engine starts; FFTW_ESTIMATE, because a measured plan
// took a quarter of a second to make in every process and ran no faster
// here (5.4 to 6.8 us for either, in turns), and gives the same plan, so
// the same results, on every run; fftwf_execute_dft_r2c on the prepared
// plan with other (equally aligned) arrays is both.
fftwf_plan sharedPlan() {
    static std::once_flag once;
    static fftwf_plan plan = nullptr;
    std::call_once(once, [] {
        float* in = fftwf_alloc_real(HowlDetector::size);
        fftwf_complex* out = fftwf_alloc_complex(HowlDetector::size / 2 + 1);
        plan = fftwf_plan_dft_r2c_1d(static_cast<int>(HowlDetector::size), in, out,
                                     FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
        fftwf_free(in);
        fftwf_free(out);
    });
    return plan;
}

float toDb(float power) {
    return 10.0f * std::log10(std::max(power, 1e-20f));
}

} // namespace

HowlDetector::HowlDetector(double sampleRate)
    : rate(static_cast<float>(sampleRate)),
      lowBin(static_cast<int>(lowHz / (rate / static_cast<float>(size)))),
      highBin(std::min(static_cast<int>(highHz / (rate / static_cast<float>(size))),
                       static_cast<int>(size / 2) - 16)),
      bandBins(highBin - lowBin + 1) {
    sharedPlan();
    ring = fftwf_alloc_real(2 * size);
    window = fftwf_alloc_real(size);
    in = fftwf_alloc_real(size);
    out = fftwf_alloc_complex(size / 2 + 1);
    power = fftwf_alloc_real(size / 2 + 1);
    history = fftwf_alloc_real(static_cast<std::size_t>(historyHops * bandBins));
    for (std::int64_t i = 0; i < size; ++i)
        window[i] = static_cast<float>(
            0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(size)));
    clear();
}

HowlDetector::~HowlDetector() {
    fftwf_free(ring);
    fftwf_free(window);
    fftwf_free(in);
    fftwf_free(out);
    fftwf_free(power);
    fftwf_free(history);
}

void HowlDetector::clear() {
    std::fill(ring, ring + 2 * size, 0.0f);
    std::fill(history, history + historyHops * bandBins, 0.0f);
    std::fill(power, power + size / 2 + 1, 0.0f);
    writePos = 0;
    lastSound = -size - 1;
    hops = 0;
    tracks = {};
    foundCount = 0;
}

// Audio thread. Wait-free: no allocation, no lock, no system call.
bool HowlDetector::write(const float* samples, std::int64_t n) {
    // Each sample twice, `size` apart, so that the last `size` samples are
    // always one contiguous run.
    for (std::int64_t i = 0; i < n; ++i) {
        const float x = samples[i];
        const std::int64_t at = (writePos + i) & (size - 1);
        const float ax = std::fabs(x);
        ring[at] = ring[at + size] = ax <= 1.0e6f ? x : 0.0f;
        if (ax > 1.0e-6f && ax <= 1.0e6f)
            lastSound = writePos + i;
    }
    writePos += n;
    filled += n;
    if (filled < hop)
        return false;
    filled = 0;
    analyse();
    return true;
}

float HowlDetector::levelAt(int historyAgo, int bin) const {
    const std::int64_t row = (hops - historyAgo) % historyHops;
    const float* p = history + row * bandBins + (bin - lowBin);
    float best = p[0];
    if (bin > lowBin)
        best = std::max(best, p[-1]);
    if (bin < highBin)
        best = std::max(best, p[1]);
    return toDb(best);
}

// Audio thread. Wait-free: fftwf_execute_dft_r2c on the prepared plan
// allocates nothing and takes no lock.
void HowlDetector::analyse() {
    // A window of silence (nothing above -120 dBFS) has no peak: its row of
    // the history is empty and the transform is spared.
    if (writePos - lastSound > size) {
        std::fill(history + (hops % historyHops) * bandBins,
                  history + (hops % historyHops + 1) * bandBins, 0.0f);
        ++hops;
        foundCount = 0;
        return;
    }
    // The frame, oldest sample first, windowed.
    {
        const float* __restrict frame = ring + (writePos & (size - 1));
        const float* __restrict w = window;
        float* __restrict to = in;
        for (std::int64_t i = 0; i < size; ++i)
            to[i] = frame[i] * w[i];
    }
    auto* bins = static_cast<fftwf_complex*>(out);
    fftwf_execute_dft_r2c(sharedPlan(), in, bins);

    // Power as the squared amplitude of a sine: a Hann-windowed sine of
    // amplitude a has |X| = a size / 4 at its bin.
    const float scale = 16.0f / (static_cast<float>(size) * static_cast<float>(size));
    const int top = highBin + spread + spread / 2 + 1;
    float* row = history + (hops % historyHops) * bandBins;
    {
        const float* __restrict re = &bins[0][0];
        float* __restrict to = power;
        for (int k = 0; k <= top; ++k)
            to[k] = (re[2 * k] * re[2 * k] + re[2 * k + 1] * re[2 * k + 1]) * scale;
    }
    // Four partial sums: one chain of additions would wait on itself.
    float part[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    int k0 = lowBin;
    for (; k0 + 3 <= highBin; k0 += 4)
        for (int j = 0; j < 4; ++j)
            part[j] += power[k0 + j];
    for (; k0 <= highBin; ++k0)
        part[0] += power[k0];
    const float sum = (part[0] + part[1]) + (part[2] + part[3]);
    std::copy(power + lowBin, power + highBin + 1, row);
    ++hops;
    const float mean = sum / static_cast<float>(bandBins);

    // The strongest local maxima above the floor and the band's mean.
    const float floorPower = std::pow(10.0f, floorDb / 10.0f);
    const float paprRatio = std::pow(10.0f, paprDb / 10.0f);
    const float least = std::max(floorPower, mean * paprRatio);
    std::array<int, maxCandidates> cand{};
    int count = 0;
    // A room's loop grows at several frequencies 1 / (round trip) apart at
    // once; the strongest within +-spread bins stands for them all.
    for (int k = lowBin + 1; k < highBin; ++k) {
        const float p = power[k];
        if (p < least || p <= power[k - 1] || p < power[k + 1])
            continue;
        bool beaten = false;
        for (int c = 0; c < count && !beaten; ++c)
            beaten = std::abs(cand[static_cast<std::size_t>(c)] - k) <= spread &&
                     power[cand[static_cast<std::size_t>(c)]] >= p;
        if (beaten)
            continue;
        // Weaker ones near it go.
        int kept = 0;
        for (int c = 0; c < count; ++c)
            if (std::abs(cand[static_cast<std::size_t>(c)] - k) > spread)
                cand[static_cast<std::size_t>(kept++)] = cand[static_cast<std::size_t>(c)];
        count = kept;
        int at = count < maxCandidates ? count++ : maxCandidates;
        if (at == maxCandidates) {
            if (p <= power[cand[maxCandidates - 1]])
                continue;
            at = maxCandidates - 1;
        }
        while (at > 0 && power[cand[static_cast<std::size_t>(at - 1)]] < p) {
            cand[static_cast<std::size_t>(at)] = cand[static_cast<std::size_t>(at - 1)];
            --at;
        }
        cand[static_cast<std::size_t>(at)] = k;
    }

    const float pnprRatio = std::pow(10.0f, pnprDb / 10.0f);
    const float phprRatio = std::pow(10.0f, phprDb / 10.0f);
    // The largest power of bins k-1..k+1; above the band straight from
    // the transform.
    const auto at = [&](int k) {
        if (k <= top)
            return power[k];
        return (bins[k][0] * bins[k][0] + bins[k][1] * bins[k][1]) * scale;
    };
    const auto around = [&](int k) {
        float m = at(k);
        if (k > 0)
            m = std::max(m, at(k - 1));
        if (k < static_cast<int>(size / 2))
            m = std::max(m, at(k + 1));
        return m;
    };
    foundCount = 0;
    for (int c = 0; c < count; ++c) {
        const int k = cand[c];
        const float p = power[k];
        // Peak to neighbours: the mean power spread to 1.5 spread bins to
        // either side.
        float near = 0.0f;
        int nearCount = 0;
        for (int m = spread; m <= spread + spread / 2; ++m, nearCount += 2)
            near += (k - m >= 0 ? power[k - m] : 0.0f) + power[k + m];
        if (p < pnprRatio * near / static_cast<float>(nearCount))
            continue;
        // Peak to harmonics: a voice's partials come in series, a howl alone.
        bool alone = true;
        for (int h = 2; h <= 3 && alone; ++h)
            if (h * k + 1 <= static_cast<int>(size / 2) && p < phprRatio * around(h * k))
                alone = false;
        // ...and a partial of a lower note has that note below it.
        for (int h = 2; h <= 3 && alone; ++h)
            if (k / h >= 2 && p < phprRatio * around(k / h))
                alone = false;
        if (!alone)
            continue;

        // How long it has stood out.
        Track* t = nullptr;
        for (Track& tr : tracks)
            if (tr.last == hops - 2 && std::abs(tr.bin - k) <= 2)
                t = &tr;
        if (t == nullptr) {
            t = &tracks[0];
            for (Track& tr : tracks)
                if (tr.last < t->last)
                    t = &tr;
            t->hops = 0;
            t->first = k;
        }
        t->bin = k;
        t->hops += 1;
        t->last = hops - 1;

        // Parabolic interpolation on the log power of the three bins.
        const float l0 = toDb(power[k - 1]);
        const float l1 = toDb(p);
        const float l2 = toDb(power[k + 1]);
        const float delta = parabolaPeak(l0, l1, l2);

        Peak& peak = found[static_cast<std::size_t>(foundCount++)];
        peak.hz = (static_cast<float>(k) + delta) * binHz();
        peak.levelDb = l1;
        peak.howl = false;
        peak.steady = t->hops >= steadyHops && std::abs(t->first - k) <= 2 && l1 >= steadyDb;

        // Growth: every segment of the last ones rose, by neither too
        // little nor a leap, and the newest did not slow down (a swelling
        // note does, its level in dB going as the log of time), at a
        // frequency that stood still.
        if (t->hops >= candidateHops && std::abs(t->first - k) <= 2 && hops >= historyHops) {
            bool growing = true;
            float later = levelAt(1, k);
            float newest = 0.0f, oldest = 0.0f;
            for (int s = 1; s <= segments && growing; ++s) {
                const float earlier = levelAt(1 + s * segmentHops, k);
                const float rise = later - earlier;
                growing = rise >= minRiseDb && rise <= maxRiseDb;
                if (s == 1)
                    newest = rise;
                oldest = rise;
                later = earlier;
            }
            peak.howl = growing && newest >= keepRate * oldest;
        }
    }
}
