#include "dsp/HowlSuppressor.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace {

std::int64_t hopsIn(double seconds, double sampleRate) {
    return static_cast<std::int64_t>(seconds * sampleRate / static_cast<double>(HowlDetector::hop));
}

} // namespace

HowlSuppressor::HowlSuppressor(double sampleRate)
    : detector(sampleRate), rate(static_cast<float>(sampleRate)),
      // A notch's effect reaches the whole analysis window only after one
      // window length: before that the spectrum still shows the past.
      settleHops(HowlDetector::size / HowlDetector::hop),
      standHops(HowlDetector::size / HowlDetector::hop), persistHops(hopsIn(1.0, sampleRate)),
      quietHops(hopsIn(5.0, sampleRate)), releaseHops(hopsIn(1.0, sampleRate)),
      recoverHops(hopsIn(2.0, sampleRate)), aloneHops(hopsIn(leaveAloneSeconds, sampleRate)),
      inHistory(std::make_unique<float[]>(historySize)),
      feed(std::make_unique<std::atomic<float>[]>(feedSize)),
      feedIn(std::make_unique<std::atomic<float>[]>(feedSize)),
      chunk(std::make_unique<float[]>(HowlDetector::hop)),
      chunkIn(std::make_unique<float[]>(HowlDetector::hop)) {
    for (std::int64_t i = 0; i < feedSize; ++i) {
        feed[i].store(0.0f, std::memory_order_relaxed);
        feedIn[i].store(0.0f, std::memory_order_relaxed);
    }
    std::fill(inHistory.get(), inHistory.get() + historySize, 0.0f);
    for (auto& w : published)
        w.store(0, std::memory_order_relaxed);
}

namespace {

std::uint64_t pack(float hz, float depthDb, std::uint16_t placement) {
    const auto hundredths = static_cast<std::int16_t>(std::lround(depthDb * 100.0f));
    return (static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(hz)) << 32) |
           (static_cast<std::uint64_t>(static_cast<std::uint16_t>(hundredths)) << 16) | placement;
}

} // namespace

// Audio thread. Wait-free: one atomic load per notch; coefficients only for
// a notch that changed (sin, cos and pow, no allocation).
bool HowlSuppressor::notching() {
    // Cleared, and the analysis has not forgotten its notches yet.
    if (forgetAsked.load(std::memory_order_acquire))
        return false;
    bool changed = false;
    for (std::size_t i = 0; i < maxNotches; ++i) {
        const std::uint64_t w = published[i].load(std::memory_order_acquire);
        if (w == applied[i])
            continue;
        const float hz = std::bit_cast<float>(static_cast<std::uint32_t>(w >> 32));
        const float depthDb =
            static_cast<float>(static_cast<std::int16_t>(static_cast<std::uint16_t>(w >> 16))) /
            100.0f;
        // A new placement starts from rest: the old state belongs to
        // another frequency.
        if ((w & 0xffff) != (applied[i] & 0xffff))
            filters[i] = Biquad{};
        if (depthDb < 0.0f)
            filters[i].setPeaking(hz, rate, notchQ, depthDb);
        else
            filters[i] = Biquad{};
        applied[i] = w;
        changed = true;
    }
    if (changed) {
        activeCount = 0;
        for (std::size_t i = 0; i < maxNotches; ++i)
            if (static_cast<std::int16_t>(static_cast<std::uint16_t>(applied[i] >> 16)) < 0)
                active[static_cast<std::size_t>(activeCount++)] = static_cast<int>(i);
    }
    return activeCount > 0;
}

// Audio thread. Wait-free.
float HowlSuppressor::blockGainDb() {
    const float target = forgetAsked.load(std::memory_order_acquire) ? 0.0f : gainDb.get();
    if (appliedGainDb < target)
        appliedGainDb = std::min(target, appliedGainDb + 0.5f);
    else if (appliedGainDb > target)
        appliedGainDb = std::max(target, appliedGainDb - 0.5f);
    return appliedGainDb;
}

// Audio thread. Wait-free: no allocation, no lock, no system call.
void HowlSuppressor::listen(const float* samples, std::int64_t count) {
    if (!worker) {
        std::int64_t done = 0;
        while (done < count) {
            const std::int64_t n = std::min<std::int64_t>(count - done, HowlDetector::hop);
            for (std::int64_t i = 0; i < n; ++i)
                chunkIn[i] =
                    feedIn[(voicePos + done + i) & (feedSize - 1)].load(std::memory_order_relaxed);
            analyse(samples + done, chunkIn.get(), n);
            done += n;
        }
        voicePos += count;
        return;
    }
    const std::int64_t w = voicePos;
    for (std::int64_t i = 0; i < count; ++i)
        feed[(w + i) & (feedSize - 1)].store(samples[i], std::memory_order_relaxed);
    voicePos = w + count;
    fed.store(voicePos, std::memory_order_release);
}

// Worker thread. Wait-free.
void HowlSuppressor::serve() {
    const std::int64_t w = fed.load(std::memory_order_acquire);
    std::int64_t r = served.load(std::memory_order_relaxed);
    if (w - r > feedSize - HowlDetector::hop)
        r = w - HowlDetector::hop; // fell behind: the newest hop only
    while (w - r > 0) {
        const std::int64_t n = std::min<std::int64_t>(w - r, HowlDetector::hop);
        for (std::int64_t i = 0; i < n; ++i) {
            chunk[i] = feed[(r + i) & (feedSize - 1)].load(std::memory_order_relaxed);
            chunkIn[i] = feedIn[(r + i) & (feedSize - 1)].load(std::memory_order_relaxed);
        }
        r += n;
        served.store(r, std::memory_order_release);
        analyse(chunk.get(), chunkIn.get(), n);
    }
    served.store(r, std::memory_order_release);
    if (forgetAsked.load(std::memory_order_acquire))
        forget();
}

// Analysis side.
void HowlSuppressor::analyse(const float* samples, const float* inputs, std::int64_t count) {
    if (forgetAsked.load(std::memory_order_acquire))
        forget();
    std::int64_t done = 0;
    while (done < count) {
        const std::int64_t n = std::min(count - done, detector.untilHop());
        for (std::int64_t i = 0; i < n; ++i) {
            const float x = inputs[done + i];
            const float kept = std::fabs(x) <= 1.0e6f ? x : 0.0f;
            inHistory[static_cast<std::size_t>(analysed & (historySize - 1))] = kept;
            ++analysed;
            if (trial.on)
                stepTrial(kept);
        }
        if (detector.write(samples + done, n))
            react();
        done += n;
    }
}

bool HowlSuppressor::leftAlone(float hz, float levelDb) const {
    for (const Alone& a : alone)
        if (a.until > hops && levelDb < a.levelDb + retryDb &&
            std::fabs(hz - a.hz) <= std::max(a.hz / (2.0f * notchQ), 2.0f * detector.binHz()))
            return true;
    return false;
}

int HowlSuppressor::freeNotch() const {
    // A free notch, else the one idle for longest.
    int pick = 0;
    for (int i = 0; i < maxNotches; ++i) {
        const Notch& n = notches[static_cast<std::size_t>(i)];
        const Notch& best = notches[static_cast<std::size_t>(pick)];
        if (n.depthDb >= 0.0f)
            return i;
        if (n.busy < best.busy)
            pick = i;
    }
    return pick;
}

// Analysis side. Cuts the output at hz by trialDb and starts watching the
// input there: its band (a band-pass at hz, about 60 Hz wide or Q 20 at
// most) and the rest of it (outside the cut's own width, where the loop
// modes of a broad resonance fall with the cut), against their mean powers
// over the 20 ms before.
void HowlSuppressor::startTrial(float hz, float levelDb, bool growing) {
    const int pick = freeNotch();
    Notch& n = notches[static_cast<std::size_t>(pick)];
    n = Notch{};
    n.hz = hz;
    n.placed = n.busy = n.released = hops;
    n.levelDb = levelDb;
    placements[static_cast<std::size_t>(pick)] += 1;
    setDepth(pick, trialDb);
    trials.fetch_add(1, std::memory_order_relaxed);

    trial = Trial{};
    trial.on = true;
    trial.notch = pick;
    trial.hz = hz;
    trial.levelDb = levelDb;
    trial.growing = growing;
    const float q = std::clamp(hz / 60.0f, 2.0f, 20.0f);
    trial.band.setBandPass(hz, rate, q);
    trial.cutBand.setBandPass(hz, rate, std::min(q, notchQ));
    // Warm the band-passes on the last 40 ms, measure on the last 20.
    const auto warm = static_cast<std::int64_t>(0.04f * rate);
    const auto ref = static_cast<std::int64_t>(0.02f * rate);
    for (std::int64_t i = analysed - warm; i < analysed; ++i) {
        const float x = i >= 0 ? inHistory[static_cast<std::size_t>(i & (historySize - 1))] : 0.0f;
        const float y = trial.band.step(x);
        const float r = x - trial.cutBand.step(x);
        if (i >= analysed - ref) {
            trial.refBand += static_cast<double>(y) * y;
            trial.refRest += static_cast<double>(r) * r;
        }
    }
    trial.refBand /= static_cast<double>(ref);
    trial.refRest /= static_cast<double>(ref);
    // The cut acts from the voice side's next block: on the worker's side,
    // after what the ring holds but the analysis has not reached yet.
    trial.start = worker ? std::max(analysed, fed.load(std::memory_order_acquire)) : analysed;
}

// Analysis side. One input sample of a trial; every 5 ms, the verdict.
void HowlSuppressor::stepTrial(float x) {
    const float y = trial.band.step(x);
    const float r = x - trial.cutBand.step(x);
    if (analysed <= trial.start)
        return; // before the cut
    trial.accBand += static_cast<double>(y) * y;
    trial.accRest += static_cast<double>(r) * r;
    const auto frame = static_cast<int>(0.005f * rate);
    if (++trial.accCount < frame)
        return;
    const auto db = [](double ref, double now) {
        return 10.0 * std::log10(std::max(ref, 1e-20) / std::max(now, 1e-20));
    };
    const double bandDrop = db(trial.refBand, trial.accBand / trial.accCount);
    const double restDrop = db(trial.refRest, trial.accRest / trial.accCount);
    trial.accBand = trial.accRest = 0.0;
    trial.accCount = 0;
    const std::int64_t elapsed = analysed - trial.start;
    // A peak that grew as a howl is strong evidence: its trial waits
    // longer for a slow loop. A steady one (a phone's test tone, a held
    // note) is cut for trialMs at most.
    const auto longest = static_cast<std::int64_t>(
        trial.growing     ? growingTrialMs * 0.001f * rate
        : loopSamples > 0 ? std::clamp(2.0f * static_cast<float>(loopSamples) + 0.02f * rate,
                                       leastTrialMs * 0.001f * rate, trialMs * 0.001f * rate)
                          : trialMs * 0.001f * rate);
    // The loop cannot answer within its shortest delay: a band already
    // falling then falls by itself (a note ending, a syllable moving on).
    if (elapsed <= static_cast<std::int64_t>(earliestMs * 0.001f * rate) && bandDrop >= earlyDropDb)
        trial.early = true;
    // A howl that fills the input (twice the power of all the rest) drags
    // the rest down with it: its skirt, its loop's neighbouring modes and
    // the limiter's overtones; then its own fall decides.
    const bool fills = trial.refBand >= 2.0 * trial.refRest;
    if (!trial.early && bandDrop >= dropDb && (fills || bandDrop - restDrop >= aloneDropDb)) {
        // The loop broke: feedback. The cut stays as a notch.
        trial.on = false;
        loopSamples = elapsed;
        loopMs.set(static_cast<float>(elapsed) * 1000.0f / rate);
        Notch& n = notches[static_cast<std::size_t>(trial.notch)];
        n.placed = n.busy = hops;
        push(Event{Event::Kind::notched, trial.hz, 0.0f});
        return;
    }
    if (elapsed + frame > longest) {
        // Not feedback: the cut goes at once, the frequency is left alone.
        trial.on = false;
        notches[static_cast<std::size_t>(trial.notch)] = Notch{};
        setDepth(trial.notch, 0.0f);
        Alone* slot = &alone[0];
        for (Alone& a : alone)
            if (a.until < slot->until)
                slot = &a;
        slot->hz = trial.hz;
        slot->levelDb = trial.levelDb;
        slot->until = hops + aloneHops;
        refused.fetch_add(1, std::memory_order_relaxed);
    }
}

int HowlSuppressor::covering(float hz) const {
    // Within half the notch's bandwidth, or two analysis bins at low
    // frequencies where that is narrower than the analysis can tell.
    for (int i = 0; i < maxNotches; ++i) {
        const Notch& n = notches[static_cast<std::size_t>(i)];
        if (n.depthDb < 0.0f &&
            std::fabs(hz - n.hz) <= std::max(n.hz / (2.0f * notchQ), 2.0f * detector.binHz()))
            return i;
    }
    return -1;
}

void HowlSuppressor::setDepth(int i, float depthDb) {
    Notch& n = notches[static_cast<std::size_t>(i)];
    n.depthDb = depthDb < 0.0f ? depthDb : 0.0f;
    publish(i);
}

void HowlSuppressor::publish(int i) {
    const auto k = static_cast<std::size_t>(i);
    const Notch& n = notches[k];
    published[k].store(pack(n.hz, n.depthDb, placements[k]), std::memory_order_release);
    notchHz[k].set(n.hz);
    notchDb[k].set(n.depthDb);
}

void HowlSuppressor::deepen(int i, float levelDb) {
    Notch& n = notches[static_cast<std::size_t>(i)];
    n.placed = hops;
    n.levelDb = levelDb;
    n.standing = 0;
    if (n.depthDb > fullDepthDb)
        setDepth(i, std::max(fullDepthDb, n.depthDb - stepDb));
}

void HowlSuppressor::stepDown() {
    lastStep = hops;
    if (targetGainDb > leastGainDb) {
        targetGainDb = std::max(leastGainDb, targetGainDb - gainStepDb);
        gainDb.set(targetGainDb);
        push(Event{Event::Kind::gainDown, 0.0f, targetGainDb});
    }
}

void HowlSuppressor::push(const Event& e) {
    if (!events.push(e))
        lostEvents.fetch_add(1, std::memory_order_relaxed);
}

bool HowlSuppressor::takeEvent(Event& e) {
    return events.pop(e);
}

// Audio thread. Wait-free. Once per hop, after the detector's analysis.
void HowlSuppressor::react() {
    ++hops;
    std::array<bool, maxNotches> standing{};
    std::array<float, maxNotches> standingDb{};
    for (int c = 0; c < detector.peakCount(); ++c) {
        const HowlDetector::Peak& p = detector.peaks()[c];
        const int i = covering(p.hz);
        if (i >= 0 && trial.on && i == trial.notch)
            continue; // under trial: the input decides
        if (i >= 0) {
            standing[static_cast<std::size_t>(i)] = true;
            standingDb[static_cast<std::size_t>(i)] = p.levelDb;
            // Still growing through the notch once it had time to act.
            if (p.howl && hops - notches[static_cast<std::size_t>(i)].placed >= settleHops)
                deepen(i, p.levelDb);
        } else if ((p.howl || p.steady) && !trial.on &&
                   !leftAlone(p.hz, p.howl ? p.levelDb : -1000.0f)) {
            startTrial(p.hz, p.levelDb, p.howl);
        }
    }

    bool trouble = false;
    for (int i = 0; i < maxNotches; ++i) {
        Notch& n = notches[static_cast<std::size_t>(i)];
        if (n.depthDb >= 0.0f || (trial.on && i == trial.notch))
            continue;
        if (standing[static_cast<std::size_t>(i)]) {
            n.busy = hops;
            n.standing += 1;
            // Standing out at its frequency, and not fading, for a window
            // length after the last step: not deep enough yet.
            if (n.depthDb > fullDepthDb && n.standing >= standHops &&
                hops - n.placed >= settleHops &&
                standingDb[static_cast<std::size_t>(i)] >= n.levelDb - 3.0f)
                deepen(i, standingDb[static_cast<std::size_t>(i)]);
            if (n.depthDb <= fullDepthDb) {
                n.atFull += 1;
                trouble = true;
                if (n.atFull >= persistHops) {
                    stepDown();
                    n.atFull = 0;
                }
            }
        } else {
            n.standing = 0;
            if (hops - n.busy > settleHops)
                n.atFull = 0;
            // Quiet for a while: released by 1 dB a second.
            if (hops - n.busy >= quietHops && hops - n.released >= releaseHops) {
                n.released = hops;
                setDepth(i, n.depthDb + 1.0f);
            }
        }
    }
    if (trouble)
        lastTrouble = hops;
    else if (targetGainDb < 0.0f && hops - lastTrouble >= quietHops &&
             hops - lastStep >= recoverHops) {
        lastStep = hops;
        targetGainDb = std::min(0.0f, targetGainDb + 1.0f);
        gainDb.set(targetGainDb);
    }
}

// Audio thread. Wait-free.
void HowlSuppressor::clear() {
    // No depth applied; the placement counts stay, so that a notch placed
    // again starts from rest.
    for (std::size_t i = 0; i < maxNotches; ++i) {
        filters[i] = Biquad{};
        applied[i] &= 0xffff;
    }
    activeCount = 0;
    appliedGainDb = 0.0f;
    forgetAsked.store(true, std::memory_order_release);
}

// Analysis side.
void HowlSuppressor::forget() {
    detector.clear();
    for (int i = 0; i < maxNotches; ++i) {
        notches[static_cast<std::size_t>(i)] = Notch{};
        setDepth(i, 0.0f);
    }
    targetGainDb = 0.0f;
    gainDb.set(0.0f);
    lastTrouble = 0;
    lastStep = -1000000;
    hops = 0;
    trial = Trial{};
    alone = {};
    loopSamples = 0;
    loopMs.set(0.0f);
    // Last: the voice side reads the words only once this is false.
    forgetAsked.store(false, std::memory_order_release);
}
