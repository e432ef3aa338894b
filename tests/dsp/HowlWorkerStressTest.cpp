// The howl analysis on a real worker thread, as the live program runs it,
// while this thread plays the chain in a howling room as the audio thread
// would: the worker finds the howl, the voice side applies its notch, and
// (under ThreadSanitizer) nothing they share races. The switch goes off and
// on again in the middle, which clears both sides.
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dsp/ChainParams.h"
#include "dsp/VoiceChain.h"
#include "phone/Source.h"

namespace {

constexpr double kRate = 48000.0;
constexpr std::int64_t kBlock = 64;

TEST(HowlWorkerStressTest, WorkerNotchesWhileTheVoiceSidePlays) {
    ChainParams params;
    params.stopHowl.set(1.0f);
    VoiceChain chain(params, kRate);
    chain.howl.useWorker();
    std::atomic<bool> done{false};
    std::thread worker([&] {
        while (!done.load()) {
            chain.howl.serve();
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });

    // The room of HowlSuppressorTest: 30 ms, +10 dB at 2.5 kHz, 3 dB past
    // instability for a quiet voice.
    Biquad resonance;
    resonance.setPeaking(2500.0f, static_cast<float>(kRate), 4.0f, 10.0f);
    const float gain = std::pow(10.0f, (3.0f - 17.95f - 10.0f) / 20.0f);
    std::vector<float> line(1440, 0.0f), block(kBlock), sung(kBlock);
    std::size_t at = 0;
    Source voice = Source::phrase(0.02, kRate);
    int notched = 0;
    for (std::int64_t t = 0; t < static_cast<std::int64_t>(6.0 * kRate); t += kBlock) {
        // The switch off for a moment at 3 s; the loop closes at 0.5 s.
        if (t == static_cast<std::int64_t>(3.0 * kRate))
            params.stopHowl.set(0.0f);
        if (t == static_cast<std::int64_t>(3.1 * kRate))
            params.stopHowl.set(1.0f);
        const bool closed = t >= static_cast<std::int64_t>(0.5 * kRate);
        voice.fill(sung.data(), kBlock);
        for (std::int64_t i = 0; i < kBlock; ++i) {
            const float back =
                resonance.step(line[(at + static_cast<std::size_t>(i)) % line.size()]);
            block[static_cast<std::size_t>(i)] =
                sung[static_cast<std::size_t>(i)] + (closed ? gain * back : 0.0f);
        }
        chain.process(block.data(), kBlock);
        for (std::int64_t i = 0; i < kBlock; ++i)
            line[(at + static_cast<std::size_t>(i)) % line.size()] =
                block[static_cast<std::size_t>(i)];
        at = (at + kBlock) % line.size();
        HowlSuppressor::Event e;
        while (chain.howl.takeEvent(e))
            notched += e.kind == HowlSuppressor::Event::Kind::notched ? 1 : 0;
        // A real audio thread waits for its next period; this one, many
        // times faster than real time, lets the worker keep up within a
        // hop, as it does live (further ahead, on a slow or sanitised
        // build, a trial cut would be heard later than the loop answers it
        // and be refused; further still, the worker would skip ahead).
        while (chain.howl.unserved() > 2 * HowlDetector::hop)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    done.store(true);
    worker.join();
    // Once before the switch went off and once after.
    EXPECT_GE(notched, 2);
    // The voice side holds the worker's notch.
    EXPECT_TRUE(chain.howl.notching());
}

} // namespace
