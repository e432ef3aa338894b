// The receiver outlives its JACK server: the server is stopped and started
// again under the same name while a phone sings, and the receiver comes
// back by itself, with the phone's binding and settings as they were.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <jack/jack.h>
#include <jack/metadata.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "settings/Settings.h"
#include "support/DeafJackServer.h"
#include "support/JackCapture.h"
#include "support/LiveRig.h"
#include "support/SavedFloat.h"
#include "support/Signal.h"

namespace {

using testsupport::savedFloat;

using namespace testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Amplitude of the `hz` component of x[from, to) at `rate` (Goertzel).
double toneLevel(const std::vector<float>& x, std::size_t from, std::size_t to, double hz,
                 double rate) {
    const double w = 2.0 * M_PI * hz / rate;
    double s1 = 0.0, s2 = 0.0;
    for (std::size_t i = from; i < to; ++i) {
        const double s = x[i] + 2.0 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double power = s1 * s1 + s2 * s2 - 2.0 * std::cos(w) * s1 * s2;
    return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(to - from);
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The pretty-name metadata of a port, read by a client of our own.
std::string prettyName(const std::string& port) {
    jack_status_t status{};
    jack_client_t* client = jack_client_open("meta-reader", JackNoStartServer, &status);
    if (client == nullptr)
        return "(no client)";
    std::string name = "(none)";
    if (jack_port_t* p = jack_port_by_name(client, port.c_str())) {
        char* value = nullptr;
        char* type = nullptr;
        if (jack_get_property(jack_port_uuid(p), JACK_METADATA_PRETTY_NAME, &value, &type) == 0) {
            name = value;
            jack_free(value);
            if (type != nullptr)
                jack_free(type);
        }
    }
    jack_client_close(client);
    return name;
}

class ServerRestartTest : public LiveTest {
  protected:
    // A phone singing a tone for a minute, bound and heard on out_L.
    void startSinging(const char* id, const char* hz, const char* amplitude = "0.25") {
        phones.push_back(rig->startPhone(
            {"--id", id, "--tone", hz, "--amplitude", amplitude, "--seconds", "90", "--quiet"}));
        ASSERT_TRUE(receiver->waitFor(std::string("phone ") + id + " \u2192 slot", 10s))
            << receiver->output();
    }
    void startReceiver() {
        // The receiver reads what this process saved from the file.
        EXPECT_TRUE(Settings::sync(std::chrono::seconds(10)));
        receiver = rig->startReceiver({"--headless"});
        ASSERT_NE(receiver->output().find("listening on udp"), std::string::npos)
            << receiver->output();
    }
    bool alive() { return receiver->wait(0ms) == -1; }

    std::unique_ptr<Child> receiver;
    std::vector<std::unique_ptr<Child>> phones;
};

TEST_F(ServerRestartTest, ThreeLossesAndTheToneComesBackWithItsSettings) {
    Settings::save(0x70e, "reverb", 0.0f);
    Settings::save(0x70e, "volume", -6.0f);
    startReceiver();
    startSinging("70e", "440");
    double before = 0.0;
    {
        JackCapture capture({"TunvoyReceiver:out_L"}, 48000 * 10);
        ASSERT_TRUE(capture.ok());
        ASSERT_TRUE(capture.waitForLevel(0.01, 5s));
        ASSERT_TRUE(capture.waitFrames(capture.frames() + 24000, 5s));
        const auto x = capture.channel(0);
        before = rms(x, x.size() - 24000, x.size());
    }

    struct Loss {
        int signal;
        int period; // of the new server; the receiver asks for 64 again
    };
    const Loss losses[] = {{SIGTERM, 64}, {SIGKILL, 256}, {SIGTERM, 128}};
    for (const Loss& loss : losses) {
        SCOPED_TRACE(loss.signal == SIGKILL ? "SIGKILL" : "SIGTERM");
        const std::size_t offset = receiver->output().size();
        rig->jack->stop(loss.signal);
        ASSERT_TRUE(waitForAfter(*receiver, "audio engine stopped: ", offset, 5s))
            << receiver->output().substr(offset);
        // The receiver lives on, and goes on counting the phone's packets.
        ASSERT_TRUE(waitForAfter(*receiver, "[0] pkts/s", receiver->output().size(), 3s));
        EXPECT_TRUE(alive());

        ASSERT_TRUE(rig->jack->restart(48000, loss.period));
        const auto back = Clock::now();
        ASSERT_TRUE(waitForAfter(*receiver, "output: ", offset, 5s))
            << receiver->output().substr(offset);
        JackCapture capture({"TunvoyReceiver:out_L"}, 48000 * 10);
        ASSERT_TRUE(capture.ok()) << receiver->output().substr(offset);
        ASSERT_TRUE(capture.waitForLevel(0.01, 2s))
            << "no tone on out_L within 2 s of the server's return";
        std::printf("server return to audio on out_L: %.0f ms\n",
                    std::chrono::duration<double, std::milli>(Clock::now() - back).count());
        ASSERT_TRUE(capture.waitFrames(capture.frames() + 24000, 5s));
        const auto x = capture.channel(0);
        const double after = rms(x, x.size() - 24000, x.size());
        EXPECT_NEAR(20.0 * std::log10(after / before), 0.0, 1.0) << "the volume stayed";
        EXPECT_NEAR(frequency(x, x.size() - 24000, x.size(), 48000.0), 440.0, 4.4); // 1 %, as below

        const std::string since = receiver->output().substr(offset);
        EXPECT_EQ(count(since, "audio engine stopped: "), 1u) << since;
        EXPECT_EQ(count(since, "\noutput: "), 1u) << since;
        EXPECT_NE(since.find("output: system @ 48000 Hz, io 64 frames"), std::string::npos)
            << since;
    }
    const std::string out = receiver->output();
    EXPECT_EQ(count(out, "phone 70e \u2192 slot 0"), 1u) << "bound once, kept through the losses";
    Settings::setDatabasePath(Settings::databasePath()); // read the file again
    EXPECT_EQ(savedFloat("volume", 0x70e), -6.0f);
    EXPECT_TRUE(alive());
}

// While there is no output nothing piles up, and nothing sent meanwhile is
// played when the server returns; the retries cost next to no CPU.
TEST_F(ServerRestartTest, NothingFromTheOutageIsPlayedAndWaitingIsCheap) {
    Settings::save(0x51, "reverb", 50.0f); // a reverb tail from before must not return either
    startReceiver();
    startSinging("51", "440");
    {
        JackCapture capture({"TunvoyReceiver:out_L"}, 48000 * 10);
        ASSERT_TRUE(capture.ok());
        ASSERT_TRUE(capture.waitForLevel(0.01, 5s));
    }
    std::size_t offset = receiver->output().size();
    rig->jack->stop(SIGKILL);
    ASSERT_TRUE(waitForAfter(*receiver, "audio engine stopped: ", offset, 5s));
    // Three statistics lines with the phone still sending: the queue stays
    // short, where it used to grow by a second every second.
    for (int i = 0; i < 3; ++i) {
        offset = receiver->output().size();
        ASSERT_TRUE(waitForAfter(*receiver, "[0] pkts/s", offset, 3s));
    }
    for (const std::string& l : linesStartingWith(receiver->output().substr(offset), "[0] ")) {
        const auto at = l.find("queued ");
        ASSERT_NE(at, std::string::npos) << l;
        EXPECT_LT(std::stod(l.substr(at + 7)), 100.0) << l;
    }
    phones.clear(); // the phone stops while the server is still away

    const double cpu0 = cpuSeconds(receiver->pid());
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(3s);
    const double cpu = (cpuSeconds(receiver->pid()) - cpu0) /
                       std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("receiver CPU while the server is away: %.2f %% of a core\n", cpu * 100.0);
    EXPECT_LT(cpu, 0.05);

    offset = receiver->output().size();
    ASSERT_TRUE(rig->jack->restart(48000, 64));
    ASSERT_TRUE(waitForAfter(*receiver, "output: ", offset, 5s));
    JackCapture capture({"TunvoyReceiver:out_L", "TunvoyReceiver:singer_1"}, 48000 * 10);
    ASSERT_TRUE(capture.ok()) << receiver->output().substr(offset);
    ASSERT_TRUE(capture.waitFrames(48000 * 2, 10s));
    EXPECT_EQ(peak(capture.channel(0)), 0.0f) << "out_L played something from before";
    EXPECT_EQ(peak(capture.channel(1)), 0.0f) << "singer_1 played something from before";
}

TEST_F(ServerRestartTest, AServerThatDoesNotAnswerIsReportedOnceAndNothingElseWaits) {
    startReceiver();
    startSinging("5e", "440");
    std::size_t offset = receiver->output().size();
    rig->jack->stop(SIGTERM);
    ASSERT_TRUE(waitForAfter(*receiver, "audio engine stopped: ", offset, 5s));
    {
        DeafServer deaf(rig->jack->name());
        ASSERT_TRUE(deaf.ok);
        offset = receiver->output().size();
        const std::string line = "audio engine stopped: the JACK server does not answer\n";
        ASSERT_TRUE(waitForAfter(*receiver, line, offset, 10s)) << receiver->output();
        // The statistics go on while the open hangs, and the line stays one.
        const std::size_t reported = receiver->output().size();
        for (int i = 0; i < 7; ++i)
            ASSERT_TRUE(waitForAfter(*receiver, "[0] pkts/s", receiver->output().size(), 3s));
        EXPECT_EQ(count(receiver->output().substr(offset), line), 1u);
        EXPECT_GT(receiver->output().size(), reported);
    }
    // The hung open fails once the socket goes; a real server is found again.
    offset = receiver->output().size();
    ASSERT_TRUE(rig->jack->restart(48000, 64));
    ASSERT_TRUE(waitForAfter(*receiver, "output: ", offset, 10s)) << receiver->output();
    JackCapture capture({"TunvoyReceiver:out_L"}, 48000 * 10);
    ASSERT_TRUE(capture.ok());
    EXPECT_TRUE(capture.waitForLevel(0.01, 3s));
}

TEST_F(ServerRestartTest, BufferSizeChangeGivesANewLineAndTheToneGoesOn) {
    Settings::save(0xb5, "reverb", 0.0f);
    startReceiver();
    startSinging("b5", "440");
    JackCapture capture({"TunvoyReceiver:out_L"}, 48000 * 20);
    ASSERT_TRUE(capture.ok());
    ASSERT_TRUE(capture.waitForLevel(0.01, 5s));

    const std::size_t offset = receiver->output().size();
    const std::int64_t changedAt = capture.frames();
    {
        jack_status_t status{};
        jack_client_t* client = jack_client_open("resizer", JackNoStartServer, &status);
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(jack_set_buffer_size(client, 256), 0);
        jack_client_close(client);
    }
    ASSERT_TRUE(waitForAfter(*receiver, "output: system @ 48000 Hz, io 256 frames", offset, 5s))
        << receiver->output().substr(offset);
    ASSERT_TRUE(capture.waitFrames(changedAt + 48000 * 2, 10s));
    // Every 20 ms from the change on carry the tone (a dropout would show
    // as a quiet window).
    const auto x = capture.channel(0);
    int quiet = 0;
    for (std::int64_t at = changedAt; at + 960 <= changedAt + 48000 * 2; at += 960)
        quiet += rms(x, static_cast<std::size_t>(at), static_cast<std::size_t>(at + 960)) < 0.01;
    EXPECT_EQ(quiet, 0);
    EXPECT_EQ(count(receiver->output().substr(offset), "output: "), 1u);
}

TEST_F(ServerRestartTest, ServerAt44100ThenAt48000CarriesTheToneAtItsPitch) {
    Settings::save(0x44, "reverb", 0.0f);
    ASSERT_TRUE(rig->jack->restart(44100, 64));
    startReceiver();
    ASSERT_NE(receiver->output().find("output: system @ 44100 Hz"), std::string::npos)
        << receiver->output();
    startSinging("44", "1000");
    for (const int rate : {44100, 48000}) {
        SCOPED_TRACE(rate);
        if (rate == 48000) {
            const std::size_t offset = receiver->output().size();
            ASSERT_TRUE(rig->jack->restart(48000, 64));
            ASSERT_TRUE(waitForAfter(*receiver, "output: system @ 48000 Hz", offset, 5s))
                << receiver->output().substr(offset);
        }
        JackCapture capture({"TunvoyReceiver:out_L"}, rate * 10);
        ASSERT_TRUE(capture.ok());
        ASSERT_TRUE(capture.waitForLevel(0.01, 3s));
        ASSERT_TRUE(capture.waitFrames(capture.frames() + rate / 2, 5s));
        const auto x = capture.channel(0);
        // Within 1 %: the phone's clock and the dummy server's differ on a
        // loaded machine, and the jitter buffer drops a sample now and then
        // to keep up. A wrong rate would be 9 % off (1088 or 919 Hz).
        EXPECT_NEAR(frequency(x, x.size() - static_cast<std::size_t>(rate / 2), x.size(), rate),
                    1000.0, 10.0);
    }
}

// Two singers with their own tones: each per-singer port carries its own
// voice only, dry, and names itself after its singer.
TEST_F(ServerRestartTest, PerSingerPortsCarryTheirOwnSingerDryAndNamed) {
    Settings::save(0xa1, "reverb", 100.0f);
    Settings::save(0xb2, "reverb", 100.0f);
    startReceiver();
    startSinging("a1", "440", "0.25");
    startSinging("b2", "660", "0.1");
    EXPECT_EQ(prettyName("TunvoyReceiver:singer_3"), "Singer 3");
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline && prettyName("TunvoyReceiver:singer_2") != "Singer 2 (b2)")
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(prettyName("TunvoyReceiver:singer_1"), "Singer 1 (a1)");
    EXPECT_EQ(prettyName("TunvoyReceiver:singer_2"), "Singer 2 (b2)");

    JackCapture capture(
        {"TunvoyReceiver:singer_1", "TunvoyReceiver:singer_2", "TunvoyReceiver:out_L"}, 48000 * 20);
    ASSERT_TRUE(capture.ok());
    ASSERT_TRUE(capture.waitFrames(48000 * 5, 20s));
    const auto one = capture.channel(0), two = capture.channel(1);
    // Each port holds its own tone and less than 1 % of the other's. A
    // loaded machine can break a phone's stream for a moment (its energy
    // then spreads over the spectrum), so one clean half second in the
    // last four seconds is enough; ports that mix singers fail everywhere.
    bool clean = false;
    std::string seen;
    for (std::size_t from = 48000; from + 24000 <= 48000 * 5 && !clean; from += 4800) {
        const std::size_t to = from + 24000;
        const double one440 = toneLevel(one, from, to, 440.0, 48000.0);
        const double one660 = toneLevel(one, from, to, 660.0, 48000.0);
        const double two440 = toneLevel(two, from, to, 440.0, 48000.0);
        const double two660 = toneLevel(two, from, to, 660.0, 48000.0);
        clean = one440 > 0.05 && two660 > 0.02 && one660 < one440 * 1e-2 && two440 < two660 * 1e-2;
        seen += std::to_string(one440) + "/" + std::to_string(one660) + " " +
                std::to_string(two440) + "/" + std::to_string(two660) + "\n";
    }
    EXPECT_TRUE(clean) << "440/660 Hz in singer_1, then in singer_2, per window:\n" << seen;

    // A new nickname reaches the port within a statistics tick or two.
    Settings::setNickname(0xa1, "Mia");
    ASSERT_TRUE(Settings::sync(5s));
    const auto renamed = Clock::now() + 5s;
    while (Clock::now() < renamed && prettyName("TunvoyReceiver:singer_1") != "Mia")
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(prettyName("TunvoyReceiver:singer_1"), "Mia");

    // When the phones stop, the fully wet mix still rings; the singers'
    // own ports fall silent at once: no reverb in them.
    const std::int64_t stopAt = capture.frames();
    phones.clear();
    ASSERT_TRUE(capture.waitFrames(stopAt + 48000 * 2, 10s));
    const auto mixAfter = capture.channel(2);
    const auto tail = static_cast<std::size_t>(stopAt + 48000);
    EXPECT_EQ(peak(capture.channel(0), tail), 0.0f);
    EXPECT_EQ(peak(capture.channel(1), tail), 0.0f);
    EXPECT_GT(rms(mixAfter, tail, tail + 4800), 1e-4) << "the reverb tail is in the mix";
}

} // namespace
