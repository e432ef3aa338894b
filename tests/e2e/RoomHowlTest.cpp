// Feedback against the real receiver: the phone simulator's room feeds
// out_L back into the phone's stream (10 ms, resonances of Q 4, a loop gain
// 3 dB past instability at a resonance) under a quiet phrase. With
// "Stop feedback howl" off the room howls; with it on the howl is notched
// within 300 ms of its band rising 6 dB, the band comes back to its open-loop
// level and the rest of the voice keeps its level; two resonances get two
// notches.

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <thread>

#include <jack/jack.h>

#include "settings/Settings.h"
#include "support/JackCapture.h"
#include "support/LiveRig.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

constexpr std::uint64_t kPhone = 0x70e;
// The chain's gain for a quiet voice is its make-up (11.95 dB at the
// default auto-level) plus the default volume (6 dB): a room gain of
// -35 dB outside and -15 dB at a +20 dB resonance closes the loop at
// +2.95 dB there. (With the simulator's default +10 dB the loop gain away
// from the resonance, -7 dB, would add an echo that raises the rest of the
// voice by about 1 dB, which is the room's doing, not the suppressor's.)
const char* const kRoomGainDb = "-35";
const char* const kRoomBoostDb = "20";
// The loop closes this far into the stream: one phrase (3.2 s) with the
// loop open after a second in which the jitter buffer settles.
constexpr double kOpenSeconds = 4.4;
constexpr double kSettled = 1.1; // the open phrase starts here

// Level in dB of x in a Q 4 band around `hz`, per 50 ms.
std::vector<double> bandLevels(const std::vector<float>& x, double hz, double rate) {
    const double w = 2.0 * M_PI * hz / rate, alpha = std::sin(w) / 8.0, n = 1.0 + alpha;
    const double b0 = alpha / n, b2 = -alpha / n, a1 = -2.0 * std::cos(w) / n,
                 a2 = (1.0 - alpha) / n;
    double z1 = 0.0, z2 = 0.0, sum = 0.0;
    const auto per = static_cast<std::size_t>(rate / 20.0);
    std::vector<double> db;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double y = b0 * x[i] + z1;
        z1 = -a1 * y + z2;
        z2 = b2 * x[i] - a2 * y;
        sum += y * y;
        if ((i + 1) % per == 0) {
            db.push_back(10.0 * std::log10(sum / static_cast<double>(per) + 1e-20));
            sum = 0.0;
        }
    }
    return db;
}

// The level of the mean power of the 50 ms levels in [fromS, toS).
double mean(const std::vector<double>& db, double fromS, double toS) {
    double s = 0.0;
    int n = 0;
    const auto end = static_cast<std::size_t>(toS * 20);
    for (auto i = static_cast<std::size_t>(fromS * 20); i < db.size() && i < end; ++i, ++n)
        s += std::pow(10.0, db[i] / 10.0);
    return n > 0 ? 10.0 * std::log10(s / n + 1e-20) : -200.0;
}

// When the band first rose 6 dB above its level with the loop open (the
// level one phrase earlier, never below the open loop's mean), in seconds
// after the first sound, up to `until`; -1 when it did not.
double firstRise(const std::vector<double>& band, double open, double until) {
    const auto phrase = static_cast<std::size_t>(3.2 * 20);
    for (auto i = static_cast<std::size_t>(kOpenSeconds * 20);
         i < band.size() && static_cast<double>(i) / 20.0 <= until; ++i)
        if (band[i] > std::max(band[i - phrase], open) + 6.0)
            return static_cast<double>(i) / 20.0;
    return -1.0;
}

struct Heard {
    std::vector<float> out; // out_L from the phone's first sound on
    double rate = 48000.0;
    std::vector<std::string> notches; // the receiver's feedback lines
    double notchedAt = -1.0;          // seconds after the first sound
    std::string output;
};

class RoomHowlTest : public LiveTest {
  protected:
    // Plays the room for `seconds` after the loop closed, or until `notches`
    // feedback lines came.
    Heard play(bool stopHowl, const std::vector<std::string>& peaks, double seconds,
               std::size_t notches = 0, const char* roomGainDb = kRoomGainDb,
               const char* roomBoostDb = kRoomBoostDb) {
        Settings::save(kPhone, "reverb", 0.0f);
        Settings::save(kPhone, "stopHowl", stopHowl ? 1.0f : 0.0f);
        auto receiver = rig->startReceiver({"--headless"});
        JackCapture capture({"TunvoyReceiver:out_L"}, 48000 * 20);
        EXPECT_TRUE(capture.ok());
        std::vector<std::string> args = {"--id",
                                         "70e",
                                         "--room",
                                         "TunvoyReceiver:out_L",
                                         "--room-gain",
                                         roomGainDb,
                                         "--room-boost",
                                         roomBoostDb,
                                         "--room-from",
                                         "4.4",
                                         "--phrase",
                                         "--amplitude",
                                         "0.02",
                                         "--seconds",
                                         "0",
                                         "--quiet"};
        for (const std::string& p : peaks) {
            args.push_back("--room-peak");
            args.push_back(p);
        }
        auto phone = rig->startPhone(args);
        Heard h;
        h.rate = capture.rate();
        static const std::regex line("^singer 0: feedback at ([0-9]+) Hz notched$");
        jack_time_t notchedAt = 0;
        std::int64_t onset = -1;
        const auto deadline = std::chrono::steady_clock::now() + 40s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
            const std::vector<std::string> said =
                linesStartingWith(receiver->output(), "singer 0:");
            if (!said.empty() && notchedAt == 0)
                notchedAt = jack_get_time();
            if (onset < 0) {
                const std::vector<float> now = capture.channel(0);
                for (std::size_t i = 0; i < now.size(); ++i)
                    if (std::fabs(now[i]) > 0.001f) {
                        onset = static_cast<std::int64_t>(i);
                        break;
                    }
            }
            if (onset >= 0 && capture.frames() >= onset + static_cast<std::int64_t>(
                                                              (kOpenSeconds + seconds) * h.rate))
                break;
            if (notches > 0 && said.size() >= notches)
                break;
        }
        phone->stop();
        receiver->stop();
        h.output = receiver->output();
        for (const std::string& l : lines(h.output))
            if (std::regex_match(l, line))
                h.notches.push_back(l);
        EXPECT_GE(onset, 0) << "no sound came back";
        if (onset < 0)
            return h;
        const std::vector<float> all = capture.channel(0);
        h.out.assign(all.begin() + onset, all.end());
        if (notchedAt != 0) {
            const jack_time_t start = capture.cycleTime(onset);
            h.notchedAt = static_cast<double>(static_cast<std::int64_t>(notchedAt - start)) / 1e6;
        }
        return h;
    }
};

TEST_F(RoomHowlTest, HowlsWithTheSwitchOff) {
    const Heard off = play(false, {}, 3.0);
    const std::vector<double> band = bandLevels(off.out, 2500.0, off.rate);
    const double open = mean(band, kSettled, kSettled + 3.2);
    std::printf("open %.1f dB, closed %.1f dB\n", open,
                mean(band, kOpenSeconds + 1.5, kOpenSeconds + 3.0));

    EXPECT_GE(mean(band, kOpenSeconds + 1.5, kOpenSeconds + 3.0) - open, 20.0)
        << "the room does not howl";
    EXPECT_TRUE(off.notches.empty()) << off.output;
}

TEST_F(RoomHowlTest, IsNotchedWithTheSwitchOn) {
    const Heard on = play(true, {}, 5.4);
    ASSERT_FALSE(on.notches.empty()) << on.output;
    const std::vector<double> band = bandLevels(on.out, 2500.0, on.rate);
    // The rest of the voice: its partials below the resonance, four bands
    // together.
    std::vector<double> rest;
    for (double hz : {300.0, 500.0, 1000.0, 1500.0}) {
        const std::vector<double> b = bandLevels(on.out, hz, on.rate);
        rest.resize(b.size(), -200.0);
        for (std::size_t i = 0; i < b.size(); ++i)
            rest[i] =
                10.0 * std::log10(std::pow(10.0, rest[i] / 10.0) + std::pow(10.0, b[i] / 10.0));
    }
    // One whole phrase (3.2 s) with the loop open, one from 2 s after it closed.
    const double open = mean(band, kSettled, kSettled + 3.2);
    double openMost = -200.0;
    const auto openEnd = static_cast<std::size_t>((kSettled + 3.2) * 20);
    for (auto i = static_cast<std::size_t>(kSettled * 20); i < openEnd && i < band.size(); ++i)
        openMost = std::max(openMost, band[i]);
    // The phrase repeats every 3.2 s: the band's level with the loop open
    // at each moment is its level one phrase earlier (never taken below the
    // open loop's mean, so that a rest does not count as that level).
    // A notch placed before the band rose at all passes.
    const auto phrase = static_cast<std::size_t>(3.2 * 20);
    const auto notched = static_cast<std::size_t>(std::max(0.0, on.notchedAt) * 20);
    for (std::size_t i = static_cast<std::size_t>(kOpenSeconds * 20);
         i < band.size() && i <= notched; ++i)
        if (band[i] > std::max(band[i - phrase], open) + 6.0) {
            std::printf("notched %.0f ms after the band rose 6 dB\n",
                        1000.0 * (on.notchedAt - static_cast<double>(i) / 20.0));
            EXPECT_LE(on.notchedAt - static_cast<double>(i) / 20.0, 0.3) << on.output;
            break;
        }
    const double from = kOpenSeconds + 2.0;
    EXPECT_LE(mean(band, from, from + 3.2) - open, 6.0);
    for (std::size_t i = static_cast<std::size_t>(from * 20); i < band.size(); ++i)
        EXPECT_LE(band[i], openMost + 6.0) << "at " << static_cast<double>(i) / 20.0 << " s";
    std::printf("rest of the voice %.2f dB against the open loop\n",
                mean(rest, from, from + 3.2) - mean(rest, kSettled, kSettled + 3.2));
    // The room's loop itself moves the rest of the voice by a few tenths of
    // a dB from run to run (its echo through the simulator's port): -0.4 to
    // -0.9 dB in most runs, -1.24 dB in one of about a dozen. A chain that
    // dims the voice (a broad notch, a gain step) moves it by several dB.
    EXPECT_NEAR(mean(rest, from, from + 3.2), mean(rest, kSettled, kSettled + 3.2), 1.5);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(on.notches[0], m, std::regex(".* at ([0-9]+) Hz notched")));
    EXPECT_NEAR(std::stod(m[1]), 2500.0, 150.0);
    EXPECT_EQ(std::stoi(m[1]) % 10, 0) << "rounded to 10 Hz";
}

TEST_F(RoomHowlTest, TwoResonancesGetTwoNotches) {
    const Heard on = play(true, {"2500", "700"}, 4.0, 2);
    bool low = false, high = false;
    for (const std::string& l : on.notches) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, std::regex(".* at ([0-9]+) Hz notched")));
        const double hz = std::stod(m[1]);
        low = low || std::fabs(hz - 700.0) <= 60.0;
        high = high || std::fabs(hz - 2500.0) <= 150.0;
    }
    EXPECT_TRUE(low && high) << on.output;
}

// The simulator's room at its defaults (+10 dB at 2.5 kHz, Q 4, 10 ms), the
// loop closing at once 2, 5 and 8 dB past instability for the quiet voice
// (a room gain of -25 dB is 2.95 dB past): the howl is at its loudest
// within a second, and is held by the auto-level and the limiter, so that
// it stops growing. The notch comes within 300 ms of the band rising 6 dB,
// and from 2 s on the band is within 6 dB of its open-loop level.
class RoomHowlPastTest : public RoomHowlTest, public ::testing::WithParamInterface<int> {};

TEST_P(RoomHowlPastTest, LoudHowlIsNotchedAtOnce) {
    const std::string gain = std::to_string(-28 + GetParam());
    const Heard on = play(true, {}, 4.0, 0, gain.c_str(), "10");
    const std::vector<double> band = bandLevels(on.out, 2500.0, on.rate);
    const double open = mean(band, kSettled, kSettled + 3.2);
    // A notch placed before the band rose at all passes; a band that never
    // rose needed none.
    const double rose = firstRise(
        band, open, on.notchedAt >= 0.0 ? on.notchedAt : static_cast<double>(band.size()));
    std::printf("%d dB past: band rose 6 dB at %.2f s, notch at %.2f s\n", GetParam(), rose,
                on.notchedAt);
    if (rose >= 0.0) {
        ASSERT_FALSE(on.notches.empty()) << on.output;
        EXPECT_LE(on.notchedAt - rose, 0.3) << on.output;
    }
    const double from = kOpenSeconds + 2.0;
    std::printf("band from 2 s on: %.1f dB against the open loop\n",
                mean(band, from, from + 2.0) - open);
    EXPECT_LE(mean(band, from, from + 2.0) - open, 6.0) << on.output;
}

INSTANTIATE_TEST_SUITE_P(Past, RoomHowlPastTest, ::testing::Values(2, 5, 8),
                         [](const ::testing::TestParamInfo<int>& p) {
                             return std::to_string(p.param) + "dB";
                         });

} // namespace
