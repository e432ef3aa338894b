#include "dsp/VoiceChain.h"

#include <algorithm>
#include <cmath>

namespace {

// e^(-1/(t * rate)) in single precision: the per-sample coefficient of a
// one-pole smoother with time constant t seconds.
float onePole(float t, float rate) {
    return std::exp(-1.0f / (t * rate));
}

// Input samples beyond this magnitude (120 dB over full scale), and NaN or
// infinity, are not audio: they are replaced by silence before they reach any
// state, because one of them would otherwise leave the filters and envelopes
// at infinity or NaN for the rest of the chain's life.
constexpr float kInputLimit = 1.0e6f;

} // namespace

VoiceChain::VoiceChain(ChainParams& params, double sampleRate)
    : p(params), howl(sampleRate), rate(static_cast<float>(sampleRate)),
      gRms(onePole(0.008f, rate)), pRel(onePole(0.008f, rate)), gOpen(onePole(0.001f, rate)),
      gClose(onePole(0.06f, rate)), cAtk(onePole(0.003f, rate)), cRel(onePole(0.15f, rate)),
      lRel(onePole(0.08f, rate)), holdSamples(static_cast<std::int64_t>(sampleRate * 0.12)),
      confirmSamples(static_cast<std::int64_t>(sampleRate * 0.006)) {
    // Two sections with the Butterworth q values give a 4th-order high-pass.
    hp1.setHighPass(110.0f, rate, 0.5412f);
    hp2.setHighPass(110.0f, rate, 1.3066f);
}

// Audio thread (or the offline mode's main thread). Wait-free: no allocation,
// no lock, no system call.
void VoiceChain::process(float* samples, std::int64_t count) {
    if (count <= 0) {
        return;
    }

    // Each cell is read once, so one block never mixes two values of a cell.
    const bool lowCutOn = p.lowCut.get() > 0.5f;
    const bool gateOnNow = p.gateOn.get() > 0.5f;
    const float gateDb = p.gateDb.get();
    const float level = p.level.get();
    const float volumeDb = p.volumeDb.get();
    const bool howlOn = p.stopHowl.get() > 0.5f;
    if (howlWasOn && !howlOn) {
        howl.clear();
    }
    howlWasOn = howlOn;
    const bool notchOn = howlOn && howl.notching();

    const float thr = std::pow(10.0f, gateDb / 20.0f);   // gate threshold, linear RMS
    const float T = -26.0f * level - 14.0f;              // auto-level threshold, dB
    const float G = 1.0f - 1.0f / (7.0f * level + 1.0f); // slope above it (1 - 1/ratio)
    float baseDb = -0.5f * G * T + volumeDb;             // make-up gain plus volume, dB
    if (howlOn) {
        baseDb += howl.blockGainDb(); // feedback's last resort, 0 or less
    }

    // Steps 7 and 8 in the linear domain, which spares a logarithm and a
    // power per sample: below the knee the gain is the constant make-up gain
    // plus volume; above it the curve is a power of the detector,
    // H = 10^((baseDb + G T) / 20) * comp^-G; only inside the 6 dB knee is
    // the detector's level needed in dB.
    constexpr float ln10Over20 = 0.115129255f; // ln(10) / 20
    constexpr float dbPerLn = 8.68588964f;     // 20 / ln(10)
    const float kneeLow = std::exp((T - 3.0f) * ln10Over20);
    const float kneeHigh = std::exp((T + 3.0f) * ln10Over20);
    const float hBelow = std::exp(baseDb * ln10Over20);
    const float lnAbove = (baseDb + G * T) * ln10Over20;

    // The state lives in locals for the loop: the sample pointer could alias
    // any float member, which would otherwise force a reload on every store.
    Biquad f1 = hp1;
    Biquad f2 = hp2;
    float env = gEnv;
    float gain = gGain;
    std::int64_t holdLeft = hold;
    float peak = pEnv;
    std::int64_t voiced = above;
    float comp = cEnv;
    float limGain = lim;

    float inMax = 0.0f;
    float outMax = 0.0f;
    bool anyOpen = false;

    for (std::int64_t i = 0; i < count; ++i) {
        float x = samples[i];
        if (!(std::fabs(x) <= kInputLimit)) {
            x = 0.0f;
        }

        // 1. Input peak of the raw signal.
        const float ax = std::fabs(x);
        inMax = std::max(inMax, ax);

        // 2. Low cut; while it is off both sections keep their state. Then
        // the feedback notches: before the gate and the auto-level, so that
        // neither of them follows a howl (the gate would stay open on it, the
        // auto-level would pull the whole voice down for it), and long
        // before the limiter.
        const float cut = lowCutOn ? f2.step(f1.step(x)) : x;
        if (howlOn)
            howl.tapInput(i, cut);
        const float s = notchOn ? howl.notch(cut) : cut;

        // 3. Gate detectors: smoothed mean square and a peak envelope.
        const float s2 = s * s;
        env = (env - s2) * gRms + s2;
        const float as = std::fabs(s);
        const float decayed = peak * pRel;
        peak = as > decayed ? as : decayed;
        const float rms = std::sqrt(env);

        // 4. Gate decision: open after confirmSamples of voice (peak-to-RMS
        // below 5.6) above the threshold, then hold while above it and for
        // holdSamples after it falls below.
        float w = 0.0f;
        if (rms > thr) {
            voiced = 5.6f * rms > peak ? voiced + 1 : 0;
            if (!gateOnNow || holdLeft > 0 || voiced >= confirmSamples) {
                holdLeft = holdSamples;
                w = 1.0f;
            }
        } else {
            voiced = 0;
            if (!gateOnNow) {
                holdLeft = holdSamples;
                w = 1.0f;
            } else if (holdLeft > 0) {
                holdLeft = holdLeft - 1;
                w = 1.0f;
            }
        }

        // 5. Gate gain: fast towards open, slow towards closed.
        const float kGate = w > gain ? gOpen : gClose;
        gain = (gain - w) * kGate + w;
        const float g = s * gain;
        if (w == 1.0f) {
            anyOpen = true;
        }

        // 6. Auto-level detector, linear amplitude.
        const float ag = std::fabs(g);
        const float kComp = ag > comp ? cAtk : cRel;
        comp = (comp - ag) * kComp + ag;

        // 7 and 8. Auto-level curve with a 6 dB soft knee around T (the
        // reduction is 0 up to T - 3 dB, G (over + 3)^2 / 12 in the knee and
        // G over beyond it, over being the level above T), then level and
        // volume: H = 10^((baseDb - reduction) / 20).
        const float c = std::max(0.000001f, comp);
        float H;
        if (c <= kneeLow) {
            H = hBelow;
        } else if (c >= kneeHigh) {
            H = std::exp(lnAbove - G * std::log(c));
        } else {
            const float knee = dbPerLn * std::log(c) - T + 3.0f;
            H = std::exp((baseDb - G * (knee * knee) / 12.0f) * ln10Over20);
        }
        const float y = g * H;

        // 9. Limiter: instant attack to the ceiling, 80 ms release.
        const float ay = std::fabs(y);
        if (limGain * ay > 0.891f) {
            limGain = 0.891f / ay;
        } else {
            limGain = (limGain - 1.0f) * lRel + 1.0f;
        }

        // 10. Hard clip to full scale; a NaN (from settings far outside any
        // sensible range) comes out as silence.
        float o = y * limGain;
        if (!(std::fabs(o) <= 1.0f)) {
            o = o > 1.0f ? 1.0f : (o < -1.0f ? -1.0f : 0.0f);
        }
        samples[i] = o;
        outMax = std::max(outMax, std::fabs(o));
    }

    hp1 = f1;
    hp2 = f2;
    gEnv = env;
    gGain = gain;
    hold = holdLeft;
    pEnv = peak;
    above = voiced;
    cEnv = comp;
    lim = limGain;

    // Plain load, compare and store: a reader's reset that lands in between
    // is overwritten by this block's maximum, which only delays a meter's
    // fall by one block.
    if (inMax > inPeak.get()) {
        inPeak.set(inMax);
    }
    if (outMax > outPeak.get()) {
        outPeak.set(outMax);
    }
    if (anyOpen) {
        gateOpen.store(true, std::memory_order_relaxed);
    }
    if (howlOn) {
        howl.listen(samples, count);
    }
}

void VoiceChain::reset() {
    hp1.z1 = hp1.z2 = hp2.z1 = hp2.z2 = 0.0f;
    gEnv = 0.0f;
    gGain = 0.0f;
    hold = 0;
    pEnv = 0.0f;
    above = 0;
    cEnv = 0.0f;
    lim = 1.0f;
    howl.clear();
}
