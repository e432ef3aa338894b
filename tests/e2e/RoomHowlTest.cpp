// Feedback against the real receiver: the phone simulator's room feeds
// out_L back into the phone's stream (10 ms, resonances of Q 4) under a quiet
// phrase, the loop closing 2, 5 and 8 dB past instability at a resonance.
// With "Stop feedback howl" off the room howls; with it on each howl is
// notched within 300 ms of its band rising 6 dB and, from 2 s on, its band
// is back within 6 dB of its open-loop level: a narrow +20 dB resonance
// (and the rest of the voice keeps its level), two of them, and the
// simulator's default broad one (+10 dB).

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
const std::string kRoomGainDb = "-35";
const std::string kRoomBoostDb = "20";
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

// The 50 ms piece in which the band first rose 6 dB above its level with
// the loop open (the level one phrase earlier, never below the open loop's
// mean), up to piece `until`; -1 when it did not.
std::int64_t firstRise(const std::vector<double>& band, double open, std::size_t until) {
    const auto phrase = static_cast<std::size_t>(3.2 * 20);
    for (auto i = static_cast<std::size_t>(kOpenSeconds * 20); i < band.size() && i <= until; ++i)
        if (band[i] > std::max(band[i - phrase], open) + 6.0)
            return static_cast<std::int64_t>(i);
    return -1;
}

struct Heard {
    std::vector<float> out; // out_L from the phone's first sound on
    double rate = 48000.0;
    // When each 50 ms piece of `out` was played, in seconds after the first
    // sound by JACK's clock (the cycle that recorded its first frame): on a
    // loaded machine the capture may miss cycles, and then its frame count
    // falls behind the clock that the lines' times are taken by.
    std::vector<double> pieceAt;
    struct Notch {
        double hz = 0.0;
        double at = -1.0; // seconds after the first sound, by JACK's clock
    };
    std::vector<Notch> notches; // the receiver's feedback lines, as seen
    std::string output;

    // The first notch within `within` Hz of `hz`; none has at < 0.
    Notch notchNear(double hz, double within) const {
        for (const Notch& n : notches)
            if (std::fabs(n.hz - hz) <= within)
                return n;
        return {};
    }
    // The last piece played before t (seconds after the first sound).
    std::size_t pieceBefore(double t) const {
        std::size_t i = 0;
        while (i + 1 < pieceAt.size() && pieceAt[i + 1] <= t)
            ++i;
        return i;
    }
};

class RoomHowlTest : public LiveTest {
  protected:
    // Plays the room for `seconds` after the loop closed.
    Heard play(bool stopHowl, const std::vector<std::string>& peaks, double seconds,
               const std::string& roomGainDb, const std::string& roomBoostDb) {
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
        std::vector<jack_time_t> seen; // when each line was first seen
        std::int64_t onset = -1;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
            const std::size_t said = linesStartingWith(receiver->output(), "singer 0:").size();
            while (seen.size() < said)
                seen.push_back(jack_get_time());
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
        }
        phone->stop();
        receiver->stop();
        h.output = receiver->output();
        EXPECT_GE(onset, 0) << "no sound came back";
        if (onset < 0)
            return h;
        const std::vector<float> all = capture.channel(0);
        h.out.assign(all.begin() + onset, all.end());
        const jack_time_t start = capture.cycleTime(onset);
        const auto per = static_cast<std::int64_t>(h.rate / 20.0);
        for (std::int64_t f = 0; f + per <= static_cast<std::int64_t>(h.out.size()); f += per)
            h.pieceAt.push_back(static_cast<double>(static_cast<std::int64_t>(
                                    capture.cycleTime(onset + f) - start)) /
                                1e6);
        std::size_t k = 0;
        for (const std::string& l : linesStartingWith(h.output, "singer 0:")) {
            std::smatch m;
            const jack_time_t at = k < seen.size() ? seen[k] : 0;
            ++k;
            if (!std::regex_match(l, m, line))
                continue;
            h.notches.push_back(
                {std::stod(m[1]),
                 at != 0 ? static_cast<double>(static_cast<std::int64_t>(at - start)) / 1e6
                         : -1.0});
        }
        return h;
    }
};

TEST_F(RoomHowlTest, HowlsWithTheSwitchOff) {
    const Heard off = play(false, {}, 3.0, kRoomGainDb, kRoomBoostDb);
    const std::vector<double> band = bandLevels(off.out, 2500.0, off.rate);
    const double open = mean(band, kSettled, kSettled + 3.2);
    std::printf("open %.1f dB, closed %.1f dB\n", open,
                mean(band, kOpenSeconds + 1.5, kOpenSeconds + 3.0));

    EXPECT_GE(mean(band, kOpenSeconds + 1.5, kOpenSeconds + 3.0) - open, 20.0)
        << "the room does not howl";
    EXPECT_TRUE(off.notches.empty()) << off.output;
}

// A room: its resonances (Q 4), their boost, and how far past instability
// the loop closes at them for the quiet voice.
struct Room {
    const char* name;
    std::vector<double> peaksHz;
    int boostDb;
    int pastDb;
};

void PrintTo(const Room& room, std::ostream* os) {
    *os << room.name << " room, " << room.pastDb << " dB past";
}

class RoomHowlPastTest : public RoomHowlTest, public ::testing::WithParamInterface<Room> {};

// The chain's gain for a quiet voice is its make-up (11.95 dB at the
// default auto-level) plus the default volume (6 dB): the room's gain away
// from the resonances is past - 17.95 dB - boost (within 0.05 dB).
TEST_P(RoomHowlPastTest, IsNotchedAndHeld) {
    const Room& room = GetParam();
    std::vector<std::string> peaks;
    for (double hz : room.peaksHz)
        peaks.push_back(std::to_string(static_cast<int>(hz)));
    const std::string gain = std::to_string(room.pastDb - 18 - room.boostDb);
    const Heard on = play(true, peaks, 5.4, gain, std::to_string(room.boostDb));
    ASSERT_FALSE(on.pieceAt.empty());
    const double from = kOpenSeconds + 2.0;
    for (double hz : room.peaksHz) {
        SCOPED_TRACE(std::to_string(static_cast<int>(hz)) + " Hz");
        const std::vector<double> band = bandLevels(on.out, hz, on.rate);
        // One whole phrase (3.2 s) with the loop open, one from 2 s after
        // it closed.
        const double open = mean(band, kSettled, kSettled + 3.2);
        double openMost = -200.0;
        for (auto i = static_cast<std::size_t>(kSettled * 20);
             i < static_cast<std::size_t>((kSettled + 3.2) * 20) && i < band.size(); ++i)
            openMost = std::max(openMost, band[i]);
        // A notch placed before the band rose at all passes; a band that
        // never rose needed none.
        const Heard::Notch notch = on.notchNear(hz, hz < 1000.0 ? 60.0 : 150.0);
        const std::int64_t rose =
            firstRise(band, open, notch.at >= 0.0 ? on.pieceBefore(notch.at) : band.size());
        const double roseAt = rose >= 0 ? on.pieceAt[static_cast<std::size_t>(rose)] : -1.0;
        std::printf("%s, %d dB past, %.0f Hz: band rose 6 dB at %.2f s, notch at %.2f s; from 2 s "
                    "on %.1f dB against the open loop\n",
                    room.name, room.pastDb, hz, roseAt, notch.at,
                    mean(band, from, from + 3.2) - open);
        if (rose >= 0) {
            ASSERT_GE(notch.at, 0.0) << on.output;
            EXPECT_LE(notch.at - roseAt, 0.3) << on.output;
        }
        EXPECT_LE(mean(band, from, from + 3.2) - open, 6.0) << on.output;
        for (std::size_t i = static_cast<std::size_t>(from * 20); i < band.size(); ++i)
            EXPECT_LE(band[i], openMost + 6.0) << "at " << static_cast<double>(i) / 20.0 << " s";
    }
    for (const Heard::Notch& n : on.notches) {
        EXPECT_EQ(static_cast<int>(n.hz) % 10, 0) << "rounded to 10 Hz";
        // (The broad room's loop away from its resonance, -7 to -1 dB, may
        // ring anywhere once the auto-level lifts the voice in a pause.)
        if (room.boostDb < 20)
            continue;
        bool near = false;
        for (double hz : room.peaksHz)
            near = near || std::fabs(n.hz - hz) <= (hz < 1000.0 ? 60.0 : 150.0);
        EXPECT_TRUE(near) << n.hz << " Hz is at no resonance";
    }
    if (room.boostDb < 20 || room.peaksHz.size() > 1 || room.pastDb > 5)
        return;
    // The rest of the voice: its partials below the resonance, four bands
    // together. (With the simulator's +10 dB the loop away from the
    // resonance, -8 to -2 dB, adds an echo that changes the rest of the
    // voice by about 1 dB on its own, and so does the narrow room's -12 dB
    // at 8 dB past: its -18 dB and -15 dB at 2 and 5 dB past do not.)
    std::vector<double> rest;
    for (double hz : {300.0, 500.0, 1000.0, 1500.0}) {
        const std::vector<double> b = bandLevels(on.out, hz, on.rate);
        rest.resize(b.size(), -200.0);
        for (std::size_t i = 0; i < b.size(); ++i)
            rest[i] =
                10.0 * std::log10(std::pow(10.0, rest[i] / 10.0) + std::pow(10.0, b[i] / 10.0));
    }
    std::printf("rest of the voice %.2f dB against the open loop\n",
                mean(rest, from, from + 3.2) - mean(rest, kSettled, kSettled + 3.2));
    // The room's loop itself moves the rest of the voice by a few tenths of
    // a dB from run to run (its echo through the simulator's port): -0.4 to
    // -0.9 dB in most runs, -1.24 dB in one of about a dozen. A chain that
    // dims the voice (a broad notch, a gain step) moves it by several dB.
    EXPECT_NEAR(mean(rest, from, from + 3.2), mean(rest, kSettled, kSettled + 3.2), 1.5);
}

const Room kRooms[] = {
    {"narrow", {2500.0}, 20, 2},          {"narrow", {2500.0}, 20, 5},
    {"narrow", {2500.0}, 20, 8},          {"twoPeaks", {2500.0, 700.0}, 20, 2},
    {"twoPeaks", {2500.0, 700.0}, 20, 5}, {"twoPeaks", {2500.0, 700.0}, 20, 8},
    {"broad", {2500.0}, 10, 2},           {"broad", {2500.0}, 10, 5},
    {"broad", {2500.0}, 10, 8},
};

INSTANTIATE_TEST_SUITE_P(Past, RoomHowlPastTest, ::testing::ValuesIn(kRooms),
                         [](const ::testing::TestParamInfo<Room>& p) {
                             return std::string(p.param.name) + "_" +
                                    std::to_string(p.param.pastDb) + "dB";
                         });

} // namespace
