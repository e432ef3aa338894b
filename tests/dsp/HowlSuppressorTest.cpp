// The voice chain in a simulated room: its output comes back to its input
// through a delay, a resonance and a loop gain 3 dB past instability, under
// a quiet phrase. Without the suppressor the room howls; with it the howl
// is notched out within a fraction of a second and the band returns to its
// open-loop level, two resonances get two notches, and a steady tone in an
// open loop gets none.
#include "dsp/HowlSuppressor.h"

#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "dsp/Biquad.h"
#include "dsp/ChainParams.h"
#include "dsp/VoiceChain.h"
#include "phone/Source.h"
#include "support/Voice.h"

namespace {

constexpr double kRate = 48000.0;
constexpr std::int64_t kBlock = 64;
// The chain's gain for a quiet voice: make-up 11.95 dB (auto-level 0.6)
// plus the default volume of 6 dB.
constexpr float kChainGainDb = 17.95f;

struct Room {
    std::vector<float> hz;     // resonances, +10 dB, Q 4 each
    float pastDb = 3.0f;       // loop gain at a resonance over 0 dB
    std::int64_t delay = 1440; // 30 ms: speaker to microphone plus the network
    bool closed = true;
};

// Output level in dB of a band around `hz` (a Q 4 band-pass, RMS) per 50 ms.
struct Band {
    Band(float hz) {
        const float w = hz * 6.283185f / static_cast<float>(kRate);
        const float alpha = std::sin(w) / 8.0f, c = std::cos(w), norm = 1.0f + alpha;
        f.b0 = alpha / norm;
        f.b1 = 0.0f;
        f.b2 = -alpha / norm;
        f.a1 = -2.0f * c / norm;
        f.a2 = (1.0f - alpha) / norm;
    }
    void add(float x) {
        const float y = f.step(x);
        sum += static_cast<double>(y) * y;
        if (++n == 2400) {
            db.push_back(10.0 * std::log10(sum / 2400.0 + 1e-20));
            sum = 0.0;
            n = 0;
        }
    }
    Biquad f;
    double sum = 0.0;
    int n = 0;
    std::vector<double> db; // one value per 50 ms
};

struct Played {
    std::vector<Band> bands;
    std::vector<HowlSuppressor::Event> events;
    std::vector<double> eventSeconds;
};

// `seconds` of a quiet phrase through the chain in the room; the loop
// closes at 1 s.
// worker: the analysis on the worker's side of the suppressor, served
// after every block (as the live program's worker does every 2 ms).
Played play(const Room& room, bool stopHowl, double seconds, bool worker = false) {
    ChainParams params;
    params.stopHowl.set(stopHowl ? 1.0f : 0.0f);
    VoiceChain chain(params, kRate);
    if (worker)
        chain.howl.useWorker();
    std::vector<Biquad> peaks(room.hz.size());
    for (std::size_t i = 0; i < room.hz.size(); ++i)
        peaks[i].setPeaking(room.hz[i], static_cast<float>(kRate), 4.0f, 10.0f);
    // Each resonance adds its +10 dB only at its own frequency.
    const float gain = std::pow(10.0f, (room.pastDb - kChainGainDb - 10.0f) / 20.0f);
    std::vector<float> line(static_cast<std::size_t>(room.delay), 0.0f);
    std::size_t at = 0;
    Source voice = Source::phrase(0.02, kRate);
    Played r;
    for (float hz : room.hz)
        r.bands.emplace_back(hz);
    std::vector<float> block(kBlock), sung(kBlock);
    const auto total = static_cast<std::int64_t>(seconds * kRate);
    for (std::int64_t t = 0; t < total; t += kBlock) {
        const bool closed = room.closed && t >= static_cast<std::int64_t>(kRate);
        voice.fill(sung.data(), kBlock);
        for (std::int64_t i = 0; i < kBlock; ++i) {
            float back = line[(at + static_cast<std::size_t>(i)) % line.size()];
            for (Biquad& p : peaks)
                back = p.step(back);
            block[static_cast<std::size_t>(i)] =
                sung[static_cast<std::size_t>(i)] + (closed ? gain * back : 0.0f);
        }
        chain.process(block.data(), kBlock);
        if (worker)
            chain.howl.serve();
        for (std::int64_t i = 0; i < kBlock; ++i) {
            line[(at + static_cast<std::size_t>(i)) % line.size()] =
                block[static_cast<std::size_t>(i)];
            for (Band& b : r.bands)
                b.add(block[static_cast<std::size_t>(i)]);
        }
        at = (at + kBlock) % line.size();
        HowlSuppressor::Event e;
        while (chain.howl.takeEvent(e)) {
            r.events.push_back(e);
            r.eventSeconds.push_back(static_cast<double>(t) / kRate);
        }
    }
    return r;
}

// The level of the mean power of the 50 ms levels in [from, to) seconds.
double level(const Band& b, double from, double to) {
    double sum = 0.0;
    int n = 0;
    const auto end = static_cast<std::size_t>(to * 20);
    for (auto i = static_cast<std::size_t>(from * 20); i < end && i < b.db.size(); ++i, ++n)
        sum += std::pow(10.0, b.db[i] / 10.0);
    return n ? 10.0 * std::log10(sum / n + 1e-20) : -200.0;
}

TEST(HowlSuppressorTest, RoomHowlsWithoutItAndIsNotchedWithIt) {
    const Room room{{2500.0f}};
    const Played off = play(room, false, 3.0);
    const double open = level(off.bands[0], 0.0, 1.0);
    EXPECT_GE(level(off.bands[0], 2.0, 3.0) - open, 20.0) << "the rig does not howl";
    EXPECT_TRUE(off.events.empty());

    const Played on = play(room, true, 4.0);
    ASSERT_FALSE(on.events.empty());
    EXPECT_EQ(on.events[0].kind, HowlSuppressor::Event::Kind::notched);
    EXPECT_NEAR(on.events[0].hz, 2500.0f, 60.0f);
    // Notched within 300 ms of the band first rising 6 dB over open loop.
    double rose = -1.0;
    for (std::size_t i = 20; i < on.bands[0].db.size(); ++i)
        if (on.bands[0].db[i] > open + 6.0) {
            rose = static_cast<double>(i) / 20.0;
            break;
        }
    ASSERT_GE(rose, 0.0);
    EXPECT_LE(on.eventSeconds[0] - rose, 0.3);
    std::printf("notched %.0f ms after the band rose 6 dB\n", 1000.0 * (on.eventSeconds[0] - rose));
    EXPECT_LE(level(on.bands[0], 3.0, 4.0) - open, 6.0);
    for (const HowlSuppressor::Event& e : on.events)
        EXPECT_EQ(e.kind, HowlSuppressor::Event::Kind::notched);
}

TEST(HowlSuppressorTest, TwoResonancesGetTwoNotches) {
    for (bool worker : {false, true}) {
        SCOPED_TRACE(worker ? "on the worker" : "in the block");
        const Played on = play(Room{{2500.0f, 700.0f}}, true, 4.0, worker);
        ASSERT_GE(on.events.size(), 2u);
        bool low = false, high = false;
        for (const HowlSuppressor::Event& e : on.events) {
            low = low || std::fabs(e.hz - 700.0f) < 40.0f;
            high = high || std::fabs(e.hz - 2500.0f) < 80.0f;
        }
        EXPECT_TRUE(low);
        EXPECT_TRUE(high);
        // And the notches hold the band down (the voice side applies them).
        EXPECT_LE(level(on.bands[0], 3.0, 4.0) - level(on.bands[0], 0.0, 1.0), 6.0);
    }
}

// Until it finds a howl the suppressor only listens: the chain's output is
// the same, bit for bit, as with the switch off.
TEST(HowlSuppressorTest, ListensWithoutTouchingTheVoiceUntilAHowl) {
    ChainParams a, b;
    b.stopHowl.set(0.0f);
    VoiceChain withSwitch(a, kRate), off(b, kRate);
    testsupport::Vowel v(440.0, 0.3, kRate, 700, 1200);
    std::vector<float> x(kBlock), y(kBlock);
    for (int blocks = 0; blocks < 2000; ++blocks) {
        for (std::int64_t i = 0; i < kBlock; ++i)
            x[static_cast<std::size_t>(i)] = y[static_cast<std::size_t>(i)] = v.next();
        withSwitch.process(x.data(), kBlock);
        off.process(y.data(), kBlock);
        ASSERT_EQ(0, std::memcmp(x.data(), y.data(), sizeof(float) * kBlock));
    }
}

} // namespace
