#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "dsp/Biquad.h"
#include "dsp/HowlDetector.h"
#include "dsp/Param.h"

// What one voice does against feedback: a howl detector on the chain's
// output, up to six narrow notches that the chain runs right after its low
// cut, and, as a last resort, a step-down of the voice's gain. A howl gets
// a notch within the hop that finds it; the notch deepens in 6 dB steps to
// -24 dB while the peak goes on standing out at its frequency, and is
// released by 1 dB a second once the frequency has been quiet for 5 s. When
// a howl persists for a second at a notch at full depth, the gain steps down
// by 3 dB (at most -12 dB), and comes back by 1 dB every 2 s once 5 s passed
// without trouble. The chain's settings are never written.
//
// All members run on the audio thread (or the offline mode's main thread)
// unless said otherwise.
class HowlSuppressor {
  public:
    static constexpr int maxNotches = 6;
    static constexpr float notchQ = 10.0f;       // 1/7 octave wide
    static constexpr float stepDb = 6.0f;        // first depth and each deepening
    static constexpr float fullDepthDb = -24.0f;
    static constexpr float gainStepDb = 3.0f;
    static constexpr float leastGainDb = -12.0f;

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

    // Audio thread. Wait-free. Whether any notch is in the signal path now.
    bool notching() const { return activeCount > 0; }
    // Audio thread. Wait-free. Runs the active notches over one sample.
    float notch(float x) {
        for (int i = 0; i < activeCount; ++i)
            x = filters[static_cast<std::size_t>(active[static_cast<std::size_t>(i)])].step(x);
        return x;
    }
    // Audio thread. Wait-free. The gain step to apply to this block, in dB
    // (0 or negative), moving towards the target by at most 0.5 dB a block.
    float blockGainDb();
    // Audio thread. Wait-free. Analyses the chain's output and reacts: new
    // or deeper notches, releases, gain steps, events.
    void listen(const float* samples, std::int64_t count);
    // Audio thread. Wait-free. Back to no notch, no step, empty history
    // (called when the switch goes off).
    void clear();
    // Not real-time; before the audio starts. See HowlDetector::offsetHop.
    void offsetHop(std::int64_t n) { detector.offsetHop(n); }

    // Main thread. Takes the oldest event not yet taken; false when none.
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

    // Private to the audio thread; public so that tests can look.
    HowlDetector detector;

  private:
    struct Notch {
        float hz = 0.0f;
        float depthDb = 0.0f;        // 0 when free
        std::int64_t placed = 0;     // hop it was last placed or deepened
        std::int64_t busy = 0;       // hop its frequency last stood out
        std::int64_t standing = 0;   // consecutive hops it stood out
        std::int64_t atFull = 0;     // hops it stood out at full depth
        std::int64_t released = 0;   // hop of its last release step
        float levelDb = 0.0f;        // the peak's level when last placed or deepened
    };

    void react();
    int covering(float hz) const;
    void place(float hz, float levelDb);
    void deepen(int i, float levelDb);
    void setDepth(int i, float depthDb);
    void stepDown();
    void push(const Event& e);

    float rate;
    std::int64_t hops = 0;
    std::array<Notch, maxNotches> notches{};
    std::array<Biquad, maxNotches> filters{};
    std::array<int, maxNotches> active{};
    int activeCount = 0;
    float targetGainDb = 0.0f;
    float appliedGainDb = 0.0f;
    std::int64_t lastTrouble = 0;  // hop of the last full-depth howl
    std::int64_t lastStep = -1000000; // hop of the last gain step down or up

    // Hop counts of the times above.
    std::int64_t settleHops, standHops, persistHops, quietHops, releaseHops, recoverHops;

    // Single-producer (audio), single-consumer (main) ring of events.
    static constexpr std::int64_t ringSize = 16;
    std::array<Event, ringSize> ring{};
    std::atomic<std::int64_t> ringWrite{0};
    std::atomic<std::int64_t> ringRead{0};
};
