// What a correlation of a voice chain's output with its input tells about
// the loop through the room. The chain (default settings, the feedback
// switch off) plays a quiet phrase in the simulated room of the suppressor's
// tests (its output back to its input after 30 ms, +10 dB at 2.5 kHz, Q 4,
// the loop gain at the resonance given below), for two seconds from the
// loop's closing; then, over lags of 5 to 150 ms, the largest peak of
//   - the whitened cross-correlation (GCC-PHAT: frames of 16384 samples,
//     Hann, half overlapping, the cross-spectra summed, then each bin
//     divided by its magnitude) of the output with the input,
//   - the plain normalised cross-correlation of the output with the input,
//   - the plain normalised autocorrelation of the input,
// as the lag, its height against the mean magnitude over the lags, and
// against the value at lag 0.
//
//     build/bench/HowlLoopDelayProbe
//
// Then the same whitened correlation, with no loop at all, over the tuned
// part of the sung material (support/SungTakes.h) in windows of two
// seconds: the largest peak of each take, over lag 0, is what a loop's
// peak would have to stand above.
//
// The chain has no delay of its own: its output is its input at lag 0
// times a gain that moves slowly, so the cross-spectrum is the input's
// power spectrum times that gain, real, and its whitened form a peak at lag
// 0 alone, loop or none. The loop shows only in the input's own
// correlation, where a voice's pitch periods show as well.
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <vector>

#include "dsp/Biquad.h"
#include "dsp/ChainParams.h"
#include "dsp/VoiceChain.h"
#include "phone/Source.h"
#include "support/SungTakes.h"

namespace {

constexpr double kRate = 48000.0;
constexpr std::int64_t kBlock = 64;
constexpr float kChainGainDb = 17.95f; // make-up plus volume for a quiet voice
constexpr std::size_t kDelay = 1440;   // 30 ms

struct Take {
    std::vector<float> in, out;
};

Take play(bool loop, float pastDb, double seconds, const std::vector<float>* sungTake = nullptr) {
    ChainParams params;
    VoiceChain chain(params, kRate);
    std::size_t taken = 0;
    Biquad resonance;
    resonance.setPeaking(2500.0f, static_cast<float>(kRate), 4.0f, 10.0f);
    const float gain = std::pow(10.0f, (pastDb - kChainGainDb - 10.0f) / 20.0f);
    std::vector<float> line(kDelay, 0.0f), block(kBlock), sung(kBlock);
    std::size_t at = 0;
    Source voice = Source::phrase(0.02, kRate);
    Take t;
    const auto total = static_cast<std::int64_t>(seconds * kRate);
    for (std::int64_t s = 0; s < total; s += kBlock) {
        voice.fill(sung.data(), kBlock);
        if (sungTake != nullptr)
            for (float& x : sung)
                x = taken < sungTake->size() ? (*sungTake)[taken++] : 0.0f;
        for (std::size_t i = 0; i < kBlock; ++i) {
            const float back = resonance.step(line[(at + i) % line.size()]);
            block[i] = sung[i] + (loop ? gain * back : 0.0f);
        }
        t.in.insert(t.in.end(), block.begin(), block.end());
        chain.process(block.data(), kBlock);
        t.out.insert(t.out.end(), block.begin(), block.end());
        for (std::size_t i = 0; i < kBlock; ++i)
            line[(at + i) % line.size()] = block[i];
        at = (at + kBlock) % line.size();
    }
    return t;
}

struct Peak {
    double ms = 0.0, height = 0.0, atZero = 0.0; // lag; over the mean; over lag 0
};

// The largest |c| at lags 5..150 ms, against the mean |c| there.
Peak largest(const std::vector<double>& c) {
    const auto lo = static_cast<std::size_t>(0.005 * kRate);
    const auto hi = static_cast<std::size_t>(0.150 * kRate);
    Peak p;
    double sum = 0.0, best = -1.0;
    for (std::size_t k = lo; k <= hi; ++k) {
        sum += std::fabs(c[k]);
        if (std::fabs(c[k]) > best) {
            best = std::fabs(c[k]);
            p.ms = static_cast<double>(k) * 1000.0 / kRate;
        }
    }
    p.height = best / (sum / static_cast<double>(hi - lo + 1));
    p.atZero = best / std::fabs(c[0]);
    return p;
}

// c[k] = sum_t a[t] b[t - k], k >= 0, over frames; whitened or plain.
std::vector<double> correlate(const std::vector<float>& a, const std::vector<float>& b,
                              bool whiten) {
    constexpr int n = 16384;
    std::vector<float> fa(n), fb(n);
    std::vector<std::complex<float>> sa(n / 2 + 1), sb(n / 2 + 1);
    std::vector<std::complex<double>> acc(n / 2 + 1);
    fftwf_plan pa = fftwf_plan_dft_r2c_1d(n, fa.data(), reinterpret_cast<fftwf_complex*>(sa.data()),
                                          FFTW_ESTIMATE);
    fftwf_plan pb = fftwf_plan_dft_r2c_1d(n, fb.data(), reinterpret_cast<fftwf_complex*>(sb.data()),
                                          FFTW_ESTIMATE);
    for (std::size_t from = 0; from + n <= a.size(); from += n / 2) {
        for (int i = 0; i < n; ++i) {
            const float w = 0.5f - 0.5f * std::cos(6.2831853f * static_cast<float>(i) / n);
            fa[static_cast<std::size_t>(i)] = w * a[from + static_cast<std::size_t>(i)];
            fb[static_cast<std::size_t>(i)] = w * b[from + static_cast<std::size_t>(i)];
        }
        fftwf_execute(pa);
        fftwf_execute(pb);
        for (std::size_t k = 0; k < acc.size(); ++k)
            acc[k] += std::complex<double>(sa[k]) * std::conj(std::complex<double>(sb[k]));
    }
    std::vector<std::complex<float>> spec(acc.size());
    for (std::size_t k = 0; k < acc.size(); ++k) {
        const double m = std::abs(acc[k]);
        spec[k] = std::complex<float>(whiten ? (m > 0.0 ? acc[k] / m : 0.0) : acc[k]);
    }
    std::vector<float> lag(n);
    fftwf_plan back = fftwf_plan_dft_c2r_1d(n, reinterpret_cast<fftwf_complex*>(spec.data()),
                                            lag.data(), FFTW_ESTIMATE);
    fftwf_execute(back);
    fftwf_destroy_plan(pa);
    fftwf_destroy_plan(pb);
    fftwf_destroy_plan(back);
    std::vector<double> c(n);
    for (int i = 0; i < n; ++i)
        c[static_cast<std::size_t>(i)] = lag[static_cast<std::size_t>(i)] / lag[0];
    return c;
}

} // namespace

int main() {
    struct Case {
        const char* name;
        bool loop;
        float pastDb;
    };
    const Case cases[] = {{"no loop", false, 0.0f},
                          {"loop 10 dB below instability", true, -10.0f},
                          {"loop 3 dB below instability", true, -3.0f},
                          {"loop 3 dB past (howling)", true, 3.0f}};
    std::printf("loop delay 30 ms; largest peak at 5..150 ms (lag, height over the mean)\n");
    for (const Case& c : cases) {
        const Take t = play(c.loop, c.pastDb, 2.0);
        const Peak phat = largest(correlate(t.in, t.out, true));
        const Peak plain = largest(correlate(t.in, t.out, false));
        const Peak self = largest(correlate(t.in, t.in, false));
        std::printf("%-30s whitened %6.1f ms x%5.1f %.3f | plain %6.1f ms x%5.1f %.3f | "
                    "input alone %6.1f ms x%5.1f %.3f\n",
                    c.name, phat.ms, phat.height, phat.atZero, plain.ms, plain.height, plain.atZero,
                    self.ms, self.height, self.atZero);
    }
    std::string error;
    const auto takes = testsupport::sungTakes(kRate, error);
    if (takes.empty())
        std::printf("sung material: %s\n", error.c_str());
    for (const auto& take : takes) {
        if (!take.tuned)
            continue; // the measured part is left to the false-positive benchmark
        const double seconds = static_cast<double>(take.samples.size()) / kRate;
        const Take t = play(false, 0.0f, seconds, &take.samples);
        double worst = 0.0, at = 0.0;
        // Takes shorter than a window are taken whole.
        const std::size_t window = std::min(static_cast<std::size_t>(2.0 * kRate), t.in.size());
        for (std::size_t from = 0; from + window <= t.in.size(); from += window) {
            const std::vector<float> in(t.in.begin() + static_cast<std::ptrdiff_t>(from),
                                        t.in.begin() + static_cast<std::ptrdiff_t>(from + window));
            const std::vector<float> out(t.out.begin() + static_cast<std::ptrdiff_t>(from),
                                         t.out.begin() +
                                             static_cast<std::ptrdiff_t>(from + window));
            const Peak p = largest(correlate(in, out, true));
            if (p.atZero > worst) {
                worst = p.atZero;
                at = p.ms;
            }
        }
        std::printf("%-30s no loop: whitened, largest of its 2 s windows %.3f (at %.1f ms)\n",
                    take.name.c_str(), worst, at);
    }
    return 0;
}
