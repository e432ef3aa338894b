#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "base/SpscRing.h"
#include "dsp/Biquad.h"
#include "dsp/HowlDetector.h"
#include "dsp/Param.h"

// What one voice does against feedback: a howl detector on the chain's
// output, up to six narrow notches that the chain runs right after its low
// cut, and, as a last resort, a step-down of the voice's gain. A growing or
// loud still peak gets a trial cut of -24 dB at its frequency, and keeps it
// as a notch only if the chain's input falls there (the loop through the
// speakers broke: see trialDb); the notch is
// released by 1 dB a second once the frequency has been quiet for 5 s. When
// a howl persists for a second at a notch at full depth, the gain steps down
// by 3 dB (at most -12 dB), and comes back by 1 dB every 2 s once 5 s passed
// without trouble. The chain's settings are never written.
//
// Two sides. The voice side runs on the audio thread (or the offline mode's
// main thread): the notches, the gain, and handing the output over. The
// analysis side runs the detector and decides: on the same thread, right
// after each block (the default, for the offline mode and the tests), or,
// after useWorker(), on a worker thread that calls serve() every few
// milliseconds, fed by a lock-free ring of the chain's output, so that the
// spectra cost the audio cycle nothing. The analysis side publishes each
// notch as one atomic 64-bit word (frequency, depth, placement count), which
// the voice side reads once per block; nothing else crosses.
class HowlSuppressor {
  public:
    static constexpr int maxNotches = 6;
    static constexpr float notchQ = 10.0f; // 1/7 octave wide
    static constexpr float stepDb = 6.0f;  // first depth and each deepening
    static constexpr float fullDepthDb = -24.0f;
    static constexpr float gainStepDb = 3.0f;
    static constexpr float leastGainDb = -12.0f;
    // A trial cut: a loud still peak (or a growing one) is first cut by
    // trialDb for at most trialMs, while the voice's input at its frequency
    // is watched: if it falls (the loop through the speakers broke), it is
    // feedback and the cut stays as a notch; if not, the cut goes at once
    // and the frequency is left alone for leaveAloneSeconds.
    static constexpr float trialDb = -24.0f;
    static constexpr float trialMs = 90.0f; // longest trial (before the loop is measured)
    static constexpr float leastTrialMs = 40.0f;
    static constexpr float growingTrialMs = 200.0f;   // longest trial of a peak that grew
    static constexpr float dropDb = 20.0f;            // the input's fall at the frequency...
    static constexpr float aloneDropDb = 14.0f;       // ...beyond the fall of the rest of the input
    static constexpr float leaveAloneSeconds = 10.0f; // unless it grows as a howl by...
    static constexpr float retryDb = 6.0f;            // ...this much meanwhile
    static constexpr float earliestMs = 10.0f;        // the shortest loop: a fall before it...
    static constexpr float earlyDropDb = 6.0f;        // ...of this much is not the loop's

    // An event for the main thread, which prints and shows it.
    struct Event {
        enum class Kind : std::uint8_t { notched, gainDown } kind = Kind::notched;
        float hz = 0.0f;     // the notch's frequency (notched)
        float gainDb = 0.0f; // the gain step now in force (gainDown)
    };

    // Not real-time (makes the detector's buffers).
    explicit HowlSuppressor(double sampleRate);
    HowlSuppressor(const HowlSuppressor&) = delete;
    HowlSuppressor& operator=(const HowlSuppressor&) = delete;

    // Not real-time; before the audio starts (and before the worker's
    // first serve). Hands the analysis to a worker thread.
    void useWorker() { worker = true; }

    // Audio thread. Wait-free. Takes the notches the analysis published
    // since the last block; returns whether any is in the signal path.
    bool notching();
    // Audio thread. Wait-free. Runs the active notches over one sample.
    float notch(float x) {
        for (int i = 0; i < activeCount; ++i)
            x = filters[static_cast<std::size_t>(active[static_cast<std::size_t>(i)])].step(x);
        return x;
    }
    // Audio thread. Wait-free. The gain step to apply to this block, in dB
    // (0 or negative), moving towards the target by at most 0.5 dB a block.
    float blockGainDb();
    // Audio thread. Wait-free. The chain's input (after the low cut, before
    // the notches) at sample i of the block that listen() then hands over
    // (i < feedSize): the trial cuts watch it.
    void tapInput(std::int64_t i, float x) {
        feedIn[static_cast<std::size_t>((voicePos + i) & (feedSize - 1))].store(
            x, std::memory_order_relaxed);
    }
    // Audio thread. Wait-free. Hands the chain's output to the analysis:
    // analyses it at once, or puts it into the worker's ring.
    void listen(const float* samples, std::int64_t count);
    // Worker thread (after useWorker). Wait-free. Analyses what the ring
    // holds and reacts: new or deeper notches, releases, gain steps, events.
    void serve();
    // Any thread. Samples handed to the worker that it has not taken yet.
    std::int64_t unserved() const {
        return fed.load(std::memory_order_acquire) - served.load(std::memory_order_acquire);
    }
    static constexpr std::int64_t feedSize = 16384; // the worker's ring, samples
    // Audio thread. Wait-free. Back to no notch and no step at once; the
    // analysis forgets its history and its notches at its next turn (called
    // when the switch goes off, and by the chain's reset).
    void clear();
    // Not real-time; before the audio starts. See HowlDetector::offsetHop.
    void offsetHop(std::int64_t n) { detector.offsetHop(n); }

    // Main thread. Takes the oldest event not yet taken; false when none.
    // (Events come from the analysis side.)
    bool takeEvent(Event& e);

    // Published for the user interface (any thread reads): each notch's
    // frequency and depth (0 dB when free), and the gain step in force.
    std::array<Param, maxNotches> notchHz{Param{0.0f}, Param{0.0f}, Param{0.0f},
                                          Param{0.0f}, Param{0.0f}, Param{0.0f}};
    std::array<Param, maxNotches> notchDb{Param{0.0f}, Param{0.0f}, Param{0.0f},
                                          Param{0.0f}, Param{0.0f}, Param{0.0f}};
    Param gainDb{0.0f};
    // Events the ring had no room for (the main thread was not draining).
    std::atomic<std::int64_t> lostEvents{0};
    // The loop's delay (output to this input) as the last confirmed trial
    // measured it, ms (0 before the first); trials made and trials whose
    // frequency was not feedback (counts since the start).
    Param loopMs{0.0f};
    std::atomic<std::int64_t> trials{0};
    std::atomic<std::int64_t> refused{0};

  private:
    struct Notch {
        float hz = 0.0f;
        float depthDb = 0.0f;      // 0 when free
        std::int64_t placed = 0;   // hop it was last placed or deepened
        std::int64_t busy = 0;     // hop its frequency last stood out
        std::int64_t standing = 0; // consecutive hops it stood out
        std::int64_t atFull = 0;   // hops it stood out at full depth
        std::int64_t released = 0; // hop of its last release step
        float levelDb = 0.0f;      // the peak's level when last placed or deepened
    };

    struct Trial {
        bool on = false;
        int notch = 0;
        float hz = 0.0f, levelDb = 0.0f;
        Biquad band;                         // the frequency's band in the input
        Biquad cutBand;                      // as wide as the cut: the rest is the input outside it
        double refBand = 0.0, refRest = 0.0; // mean powers before the cut
        double accBand = 0.0, accRest = 0.0;
        int accCount = 0;
        bool early = false;     // the band fell before the loop could answer
        bool growing = false;   // the peak grew as a howl: the longer trial
        std::int64_t start = 0; // analysed samples at the cut
    };
    struct Alone {
        float hz = 0.0f;
        float levelDb = 0.0f;    // the peak's level at the trial
        std::int64_t until = -1; // hop
    };

    // Analysis side.
    void analyse(const float* samples, const float* inputs, std::int64_t count);
    void startTrial(float hz, float levelDb, bool growing);
    void stepTrial(float x);
    bool leftAlone(float hz, float levelDb) const;
    int freeNotch() const;
    void forget();
    void react();
    int covering(float hz) const;
    void deepen(int i, float levelDb);
    void setDepth(int i, float depthDb);
    void publish(int i);
    void stepDown();
    void push(const Event& e);

    HowlDetector detector; // analysis side
    float rate;
    bool worker = false;
    std::int64_t hops = 0;
    std::array<Notch, maxNotches> notches{};
    std::array<std::uint16_t, maxNotches> placements{};
    float targetGainDb = 0.0f;
    std::int64_t lastTrouble = 0;     // hop of the last full-depth howl
    std::int64_t lastStep = -1000000; // hop of the last gain step down or up
    // Hop counts of the times above.
    std::int64_t settleHops, standHops, persistHops, quietHops, releaseHops, recoverHops, aloneHops;
    Trial trial;
    std::array<Alone, 8> alone{};
    std::int64_t analysed = 0;    // input samples taken by the analysis
    std::int64_t loopSamples = 0; // measured loop delay, 0 before the first
    static constexpr std::int64_t historySize = 4096;
    std::unique_ptr<float[]> inHistory; // the last input samples

    // Crossing: each notch as frequency bits (high 32), depth in 1/100 dB
    // (16 bits, two's complement) and its placement count (16 bits); the
    // gain step as `gainDb`; a clear the voice side asks for.
    std::array<std::atomic<std::uint64_t>, maxNotches> published{};
    std::atomic<bool> forgetAsked{false};
    // The worker's ring of the chain's output (voice side writes). Not an
    // SpscRing, which keeps the oldest and refuses the newest when full:
    // the voice side writes over the oldest samples whatever the worker
    // does, and a worker that fell behind takes the newest hop, which needs
    // cells that may be written while they are read (relaxed atomics).
    std::unique_ptr<std::atomic<float>[]> feed;
    std::atomic<std::int64_t> fed{0};
    std::atomic<std::int64_t> served{0};          // samples the worker took from the ring
    std::unique_ptr<std::atomic<float>[]> feedIn; // the chain's input, at the same positions
    std::unique_ptr<float[]> chunk;               // one hop's output samples
    std::unique_ptr<float[]> chunkIn;             // and its input samples

    // Voice side.
    std::array<std::uint64_t, maxNotches> applied{};
    std::array<Biquad, maxNotches> filters{};
    std::array<int, maxNotches> active{};
    int activeCount = 0;
    float appliedGainDb = 0.0f;
    std::int64_t voicePos = 0; // samples handed over

    // Events from the analysis side (producer) to the main thread (consumer).
    static constexpr std::size_t eventSlots = 16;
    SpscRing<Event> events{eventSlots};
};
