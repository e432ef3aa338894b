// The session recording of the live receiver on the dummy JACK server: the
// file's eight channels against what two phones sent, a file that survives
// a SIGKILL, a full disk and a stalled disk that leave the audio alone.

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <regex>
#include <sched.h>
#include <sys/mount.h>
#include <thread>

#include "settings/Settings.h"
#include "support/JackCapture.h"
#include "support/LiveRig.h"
#include "support/Signal.h"
#include "support/Wav.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// A recording read back: frames per channel and the channels.
struct Take {
    bool ok = false;
    std::string error;
    std::int64_t frames = 0;
    int rate = 0;
    std::vector<std::vector<float>> channels;
};

Take readTake(const std::string& path) {
    const Wav w = readWav(path);
    Take t;
    t.ok = w.ok;
    t.error = w.error;
    t.frames = w.frames;
    t.rate = w.rate;
    for (int c = 0; c < w.channels; ++c)
        t.channels.push_back(w.channel(c));
    return t;
}

// The path of the "recording to " line.
std::string recordingPath(const std::string& out) {
    static const std::regex line(R"(recording to (.*\.wav))");
    std::smatch m;
    return std::regex_search(out, m, line) ? std::string(m[1]) : std::string();
}

// Underruns of slot 0 in the statistics lines of `out`, and how many lines.
std::pair<long, long> slot0Underruns(const std::string& out) {
    static const std::regex slot0(R"(\[0\] pkts/s \d+ .* underruns (\d+))");
    long underruns = 0, count = 0;
    for (const std::string& l : lines(out)) {
        std::smatch m;
        if (std::regex_search(l, m, slot0)) {
            underruns += std::stol(m[1]);
            ++count;
        }
    }
    return {underruns, count};
}

class SessionRecordingTest : public LiveTest {};

TEST_F(SessionRecordingTest, TwoPhonesGiveTheMixAndEachSingerAlignedToTheSample) {
    // Dry, so that the mix is exactly the sum of the two voices.
    Settings::save(0xa1, "reverb", 0.0f);
    Settings::save(0xb2, "reverb", 0.0f);
    const std::string folder = rig->home.file("takes");
    auto receiver = rig->startReceiver({"--headless", "--record-session", folder});
    ASSERT_TRUE(receiver->waitFor("listening on udp", 1ms)) << receiver->output();
    const std::string path = recordingPath(receiver->output());
    ASSERT_EQ(std::filesystem::path(path).parent_path(), folder) << receiver->output();

    // Silence binds both phones first: a newly bound phone's reverb mix is
    // set by the main thread just after the binding, and two statistics
    // ticks later that has happened. Then each phone sends its own tone,
    // paced by the clock, for three seconds.
    UdpPeer a, b;
    std::uint32_t position = 0;
    const auto send = [&](double hzA, double hzB) {
        std::vector<float> x(240), y(240);
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double t = static_cast<double>(position + i) / 48000.0;
            x[i] = static_cast<float>(0.25 * std::sin(2.0 * M_PI * hzA * t));
            y[i] = static_cast<float>(0.25 * std::sin(2.0 * M_PI * hzB * t));
        }
        a.send(streamDatagram(position, 48000, 0xa1, x));
        b.send(streamDatagram(position, 48000, 0xb2, y));
        position += 240;
    };
    const auto paced = [&](double seconds, double hzA, double hzB) {
        const auto start = std::chrono::steady_clock::now();
        const std::uint32_t first = position;
        while (position - first < static_cast<std::uint32_t>(seconds * 48000)) {
            const double elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            while (position - first < elapsed * 48000.0 + 480)
                send(hzA, hzB);
            std::this_thread::sleep_for(2ms);
        }
    };
    std::size_t bound = std::string::npos;
    const auto settle = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < settle) {
        paced(0.1, 0.0, 0.0);
        const std::string out = receiver->output();
        if (bound == std::string::npos) {
            if (out.find("phone a1 \u2192 slot 0") != std::string::npos &&
                out.find("phone b2 \u2192 slot 1") != std::string::npos)
                bound = out.size();
        } else if (slot0Underruns(out.substr(bound)).second >= 2) {
            break;
        }
    }
    ASSERT_NE(bound, std::string::npos) << receiver->output();
    paced(3.0, 440.0, 660.0);
    paced(0.2, 0.0, 0.0);
    EXPECT_EQ(receiver->stop(), 128 + SIGTERM);
    EXPECT_NE(receiver->output().find("recording saved: " + path + " (0:00:"), std::string::npos)
        << receiver->output();

    const Take take = readTake(path);
    ASSERT_TRUE(take.ok);
    ASSERT_EQ(take.channels.size(), 8u);
    EXPECT_EQ(take.rate, 48000);
    // Mix left and right equal the sum of the two voices in every frame:
    // a voice one frame early or late would leave a difference.
    const auto& ch = take.channels;
    std::int64_t unequal = 0, notSilent = 0;
    for (std::size_t i = 0; i < ch[0].size(); ++i) {
        const float sum = (0.0f + ch[2][i]) + ch[3][i];
        unequal += (ch[0][i] != sum) + (ch[1][i] != sum);
        for (std::size_t c = 4; c < 8; ++c)
            notSilent += ch[c][i] != 0.0f;
    }
    EXPECT_EQ(unequal, 0);
    EXPECT_EQ(notSilent, 0) << "the four free singers record silence";
    // The last second of the tones but half a second.
    std::size_t toneEnd = ch[2].size();
    while (toneEnd > 0 && std::fabs(ch[2][toneEnd - 1]) < 0.01f)
        --toneEnd;
    ASSERT_GT(toneEnd, 48000u * 2) << "no tone recorded";
    const std::size_t toneFrom = toneEnd - 48000 * 3 / 2;
    EXPECT_GT(rms(ch[2], toneFrom, toneFrom + 48000), 0.02);
    EXPECT_NEAR(frequency(ch[2], toneFrom, toneFrom + 48000, 48000.0), 440.0, 5.0);
    EXPECT_NEAR(frequency(ch[3], toneFrom, toneFrom + 48000, 48000.0), 660.0, 5.0);
}

TEST_F(SessionRecordingTest, AFileCutBySigkillHoldsAllButTheLastSecond) {
    auto receiver = rig->startReceiver({"--headless", "--record-session", rig->home.file("t")});
    const std::string path = recordingPath(receiver->output());
    ASSERT_FALSE(path.empty()) << receiver->output();
    const auto started = std::chrono::steady_clock::now();
    auto phone = rig->startPhone({"--id", "c3", "--tone", "440", "--seconds", "30", "--quiet"});
    std::this_thread::sleep_until(started + 5s);
    receiver->stop(SIGKILL);
    const Take take = readTake(path);
    ASSERT_TRUE(take.ok) << take.error;
    EXPECT_EQ(take.channels.size(), 8u);
    EXPECT_GE(take.frames, 4 * 48000);
    std::printf("SIGKILL 5 s in: %.2f s in the file\n", static_cast<double>(take.frames) / 48000.0);
    EXPECT_GT(peak(take.channels[0]), 0.01f) << "the phone's tone is in the mix";
}

// The server goes away for a while and comes back at 44.1 kHz: the outage
// is not in the file, and the file goes on at 48 kHz with the right pitch.
TEST_F(SessionRecordingTest, PausesWhileTheServerIsAwayAndStaysAt48kHz) {
    auto phone = rig->startPhone({"--id", "f6", "--tone", "440", "--seconds", "60", "--quiet"});
    auto receiver = rig->startReceiver({"--headless", "--record-session", rig->home.file("t")});
    const std::string path = recordingPath(receiver->output());
    ASSERT_FALSE(path.empty()) << receiver->output();
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);
    const std::size_t offset = receiver->output().size();
    rig->jack->stop(SIGTERM);
    ASSERT_TRUE(waitForAfter(*receiver, "audio engine stopped: ", offset, 5s));
    const auto lost = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(rig->jack->restart(44100, 64));
    ASSERT_TRUE(waitForAfter(*receiver, "output: system @ 44100 Hz", offset, 10s))
        << receiver->output().substr(offset);
    const auto back = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(receiver->stop(), 128 + SIGTERM);
    const auto ended = std::chrono::steady_clock::now();
    const std::string out = receiver->output();
    EXPECT_EQ(out.find("recording stopped"), std::string::npos) << out;
    EXPECT_NE(out.find("recording saved: " + path), std::string::npos) << out;

    const Take take = readTake(path);
    ASSERT_TRUE(take.ok);
    EXPECT_EQ(take.rate, 48000);
    // The recording holds at most the time with a server (about 4 s of the
    // 9); silence for the outage would have made it as long as the run.
    const double away = std::chrono::duration<double>(back - lost).count();
    const double run = std::chrono::duration<double>(ended - started).count();
    EXPECT_LT(static_cast<double>(take.frames) / 48000.0, run - away + 0.5)
        << take.frames << " frames in a run of " << run << " s, " << away << " s without a server";
    EXPECT_GT(take.frames, 48000 * 2);
    // The last second came through the resampler, recorded before it.
    const std::size_t last = static_cast<std::size_t>(take.frames - 48000);
    EXPECT_NEAR(frequency(take.channels[2], last, last + 48000, 48000.0), 440.0, 4.4);
    EXPECT_NEAR(frequency(take.channels[0], last, last + 48000, 48000.0), 440.0, 4.4);
}

// A writer held up for 2 s by the disk: the ring (6 s) takes it, nothing is
// lost and the audio thread never notices.
TEST_F(SessionRecordingTest, ADiskStalledForTwoSecondsCostsNothing) {
    const std::string mark = rig->home.file("stalled");
    std::map<std::string, std::string> env = rig->env();
    env["LD_PRELOAD"] = TUNVOY_SLOW_WRITES;
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    env["TUNVOY_SLOW_AT"] = "10";
    env["TUNVOY_SLOW_MS"] = "2000";
    env["TUNVOY_SLOW_MARK"] = mark;
    auto phone = rig->startPhone({"--id", "d4", "--tone", "440", "--seconds", "60", "--quiet"});
    auto receiver = std::make_unique<Child>(
        std::vector<std::string>{builtProgram("TunvoyReceiver"), "--headless", "--record-session",
                                 rig->home.file("t")},
        env);
    ASSERT_TRUE(receiver->waitFor("listening on udp", 30s)) << receiver->output();
    const auto started = std::chrono::steady_clock::now();
    const std::string path = recordingPath(receiver->output());
    ASSERT_FALSE(path.empty());
    const std::size_t from = receiver->output().size();
    const auto deadline = started + 30s;
    while (!std::filesystem::exists(mark) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(std::filesystem::exists(mark)) << "the write never stalled";
    ASSERT_TRUE(waitForAfter(*receiver, "[0] ", receiver->output().size(), 5s));
    EXPECT_EQ(receiver->stop(), 128 + SIGTERM);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::string out = receiver->output();
    EXPECT_EQ(out.find("recording stopped"), std::string::npos) << out;
    EXPECT_NE(out.find("recording saved: " + path), std::string::npos) << out;
    const auto [underruns, ticks] = slot0Underruns(out.substr(from));
    EXPECT_GE(ticks, 3);
    // Alone on a machine this is 0; a few are allowed for a loaded one.
    EXPECT_LE(underruns, 3) << out;
    const Take take = readTake(path);
    ASSERT_TRUE(take.ok);
    // Everything from the start to the stop: the dummy server may drop a
    // few cycles on a loaded machine, the ring dropped none.
    EXPECT_GE(static_cast<double>(take.frames) / 48000.0, seconds - 1.5) << take.frames;
}

// The disk is a tmpfs of 2 MB, full after about a second of recording.
class FullDiskTest : public SessionRecordingTest {
  protected:
    void SetUp() override {
        // Before any thread: the rig's children inherit the mount namespace.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "cannot make a mount namespace (needs root)";
        disk = std::make_unique<TempDir>();
        if (mount("tmpfs", disk->path().c_str(), "tmpfs", 0, "size=2m") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs";
        SessionRecordingTest::SetUp();
    }
    void TearDown() override {
        if (disk)
            umount2(disk->path().c_str(), MNT_DETACH);
    }
    std::unique_ptr<TempDir> disk;
};

TEST_F(FullDiskTest, StopsTheRecordingAndTheAudioGoesOn) {
    auto phone = rig->startPhone({"--id", "e5", "--tone", "440", "--seconds", "60", "--quiet"});
    auto receiver = rig->startReceiver({"--headless", "--record-session", disk->path()});
    const std::string path = recordingPath(receiver->output());
    ASSERT_FALSE(path.empty()) << receiver->output();
    ASSERT_TRUE(receiver->waitFor("recording stopped: No space left on device\n", 20s))
        << receiver->output();
    const std::size_t stopped = receiver->output().size();
    // The speakers still get the tone, and the phone's stream no underrun.
    JackCapture capture({"TunvoyReceiver:out_L"}, 48000 * 10);
    ASSERT_TRUE(capture.ok());
    EXPECT_TRUE(capture.waitForLevel(0.01, 10s));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (slot0Underruns(receiver->output().substr(stopped)).second < 3 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    const auto [underruns, ticks] = slot0Underruns(receiver->output().substr(stopped));
    EXPECT_GE(ticks, 3);
    EXPECT_LE(underruns, 3) << receiver->output();
    EXPECT_EQ(receiver->stop(), 128 + SIGTERM);
    EXPECT_EQ(linesStartingWith(receiver->output(), "recording ").size(), 2u)
        << "the stop is said once";

    const Take take = readTake(path);
    ASSERT_TRUE(take.ok);
    EXPECT_GT(take.frames, 48000 / 2);
}

} // namespace
