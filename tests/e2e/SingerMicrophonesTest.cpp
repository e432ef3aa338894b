// Each singer as a microphone on PipeWire: a private PipeWire daemon with
// its session manager, its pulse server, its own session bus and a null
// sink; the receiver under pw-jack with --mics; three phones singing three
// tones; and the recorders games use (PipeWire's, PulseAudio's and ALSA's
// through PipeWire's plugin) on each singer's device. CTest runs this test
// with PipeWire's libjack on the library path, so that the test's own probe
// of the graph is a PipeWire client too; run by hand without it, the test is
// skipped.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <jack/jack.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "support/JackCapture.h"
#include "support/LiveRig.h"
#include "support/NetNamespace.h"
#include "support/PrivatePipeWire.h"
#include "support/Process.h"
#include "support/Signal.h"
#include "support/Wav.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char appeared[] =
    "singers as microphones: tunvoy_singer_1 \u2026 tunvoy_singer_6, tunvoy_singers";
// The three phones' tones, none a harmonic of another.
const double tones[] = {500.0, 700.0, 1100.0};

class SingerMicrophonesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!onPipeWireJack())
            GTEST_SKIP() << "not run with PipeWire's libjack (CTest sets LD_LIBRARY_PATH)";
        for (const char* program :
             {"/usr/bin/pipewire", "/usr/bin/wireplumber", "/usr/bin/pipewire-pulse",
              "/usr/bin/dbus-daemon", "/usr/bin/pw-record", "/usr/bin/parecord", "/usr/bin/pactl",
              "/usr/bin/arecord"})
            if (access(program, X_OK) != 0)
                GTEST_SKIP() << program << " is not installed";
        std::string why;
        if (!enterPrivateNetwork(why))
            GTEST_SKIP() << why;
        graph = std::make_unique<PrivatePipeWire>(dir, true);
        env = graph->env;
        std::ofstream(dir.file("home/.asoundrc"))
            << "<" TUNVOY_SOURCE_DIR "/packaging/alsa/60-tunvoy-singers-pipewire.conf>\n";
        ASSERT_TRUE(startDaemons()) << "the private PipeWire graph did not come up";
    }

    bool startDaemons() { return graph->start(); }
    void stopDaemons() { graph->stop(); }

    std::unique_ptr<Child> receiver() {
        auto r = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/pw-jack", builtProgram("TunvoyReceiver"),
                                     "--headless", "--mics", "--web-port", "0"},
            env);
        EXPECT_TRUE(r->waitFor(appeared, 30s)) << r->output();
        return r;
    }

    // The names of the sources the pulse server lists.
    std::string sources() {
        return run({"/usr/bin/pactl", "list", "short", "sources"}, env, 20s).output;
    }

    // Whether no tunvoy_ source is left within the deadline.
    bool sourcesGone() {
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline) {
            if (sources().find("tunvoy_singer") == std::string::npos)
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // A recorder that runs until it ends; its file when it wrote one.
    Wav record(const std::vector<std::string>& argv, const std::string& file) {
        ProcessResult r = run(argv, env, 30s);
        EXPECT_EQ(r.status, 0) << r.output << r.errors;
        return readWav(file);
    }

    TempDir dir;
    std::map<std::string, std::string> env;
    std::unique_ptr<PrivatePipeWire> graph;
};

TEST_F(SingerMicrophonesTest, EachSingerIsAMicrophoneOfItsOwnThatGoesWithTheReceiver) {
    auto rx = receiver();
    ASSERT_TRUE(rx->output().find(appeared) != std::string::npos);
    std::vector<std::unique_ptr<Child>> phones;
    for (int k = 0; k < 3; ++k) {
        const std::string id = "a" + std::to_string(k + 1);
        phones.push_back(std::make_unique<Child>(
            std::vector<std::string>{builtProgram("tunvoy-phone"), "--id", id, "--tone",
                                     std::to_string(static_cast<int>(tones[k])), "--amplitude",
                                     "0.25", "--seconds", "120", "--quiet"},
            env));
        ASSERT_TRUE(rx->waitFor("phone " + id + " \u2192 slot " + std::to_string(k), 10s))
            << rx->output();
    }
    // A voice-like phrase on singer 4: its device carries the port's
    // samples in the same cycle, no later (a tone could not tell a period's
    // delay).
    phones.push_back(std::make_unique<Child>(
        std::vector<std::string>{builtProgram("tunvoy-phone"), "--id", "a4", "--phrase",
                                 "--amplitude", "0.25", "--seconds", "120", "--quiet"},
        env));
    ASSERT_TRUE(rx->waitFor("phone a4 \u2192 slot 3", 10s)) << rx->output();
    {
        JackCapture both({"TunvoyReceiver:singer_4", "Tunvoy Singer 4:capture_MONO"}, 48000 * 3);
        ASSERT_TRUE(both.ok());
        ASSERT_TRUE(both.waitFrames(48000 * 3, 20s));
        const std::vector<float> port = both.channel(0), device = both.channel(1);
        // The lag (device behind port, 0 .. 2048 frames) where they match.
        int best = -1;
        double bestError = 0.0;
        for (int lag = 0; lag <= 2048; ++lag) {
            double error = 0.0, energy = 0.0;
            for (std::size_t n = 48000; n + 2048 < port.size(); ++n) {
                const double d = device[n + static_cast<std::size_t>(lag)] - port[n];
                error += d * d;
                energy += static_cast<double>(port[n]) * port[n];
            }
            if (energy > 0.0 && (best < 0 || error < bestError)) {
                best = lag;
                bestError = error;
            }
        }
        EXPECT_EQ(best, 0) << "the device lags its port by " << best << " frames";
        EXPECT_LT(bestError, 1e-6);
    }

    // Listed as sources by the pulse server.
    const std::string listed = sources();
    for (int n = 1; n <= 6; ++n)
        EXPECT_NE(listed.find("tunvoy_singer_" + std::to_string(n) + "\t"), std::string::npos)
            << listed;
    EXPECT_NE(listed.find("tunvoy_singers\t"), std::string::npos) << listed;

    for (int k = 0; k < 3; ++k) {
        const std::string node = "tunvoy_singer_" + std::to_string(k + 1);
        SCOPED_TRACE(node);
        const std::string pw = dir.file("pw" + std::to_string(k) + ".wav");
        Wav w = graph->recordUntil({"/usr/bin/pw-record", "--target", node, "--rate", "48000",
                                    "--channels", "1", "--format", "f32", pw},
                                   pw, 48000 * 4 * 2);
        ASSERT_TRUE(w.ok) << w.error;
        expectOnlyTone(w.channel(0), w.rate, tones, k);

        const std::string pa = dir.file("pa" + std::to_string(k) + ".wav");
        w = graph->recordUntil({"/usr/bin/parecord", "-d", node, "--rate=48000", "--channels=1",
                                "--format=s16le", "--file-format=wav", pa},
                               pa, 48000 * 2 * 2);
        ASSERT_TRUE(w.ok) << w.error;
        expectOnlyTone(w.channel(0), w.rate, tones, k);

        // ALSA, as games that open a device by name: 44.1 kHz, 16 bits.
        const std::string alsa = dir.file("alsa" + std::to_string(k) + ".wav");
        w = record({"/usr/bin/arecord", "-q", "-D", "pipewire:NODE=" + node, "-f", "S16_LE", "-r",
                    "44100", "-c", "1", "-d", "2", alsa},
                   alsa);
        ASSERT_TRUE(w.ok) << w.error;
        EXPECT_EQ(w.rate, 44100);
        expectOnlyTone(w.channel(0), w.rate, tones, k);

        // And by the device's own name, through the shipped ALSA file, as
        // PortAudio games list it.
        const std::string named = dir.file("named" + std::to_string(k) + ".wav");
        w = record({"/usr/bin/arecord", "-q", "-D", node, "-f", "S16_LE", "-r", "44100", "-c", "1",
                    "-d", "2", named},
                   named);
        ASSERT_TRUE(w.ok) << w.error;
        expectOnlyTone(w.channel(0), w.rate, tones, k);

        // And through PortAudio, as PortAudio games list and open it:
        // 44.1 kHz, 16 bits, mono (the tests' own recorder).
        const std::string recorder = builtProgram("tunvoy-portaudio-record");
        if (access(recorder.c_str(), X_OK) != 0)
            continue;
        const std::string viaPortAudio = dir.file("portaudio" + std::to_string(k) + ".wav");
        ProcessResult r = run({recorder, node, "1.5", viaPortAudio}, env, 60s);
        ASSERT_EQ(r.status, 0) << r.output << r.errors;
        w = readWav(viaPortAudio);
        ASSERT_TRUE(w.ok) << w.error;
        EXPECT_EQ(w.rate, 44100);
        expectOnlyTone(w.channel(0), w.rate, tones, k);
    }
    {
        // In the device's own layout, AUX0 .. AUX5: a recorder that asks
        // for a surround layout gets PipeWire's remix of it instead.
        const std::string all = dir.file("all.wav");
        Wav w = graph->recordUntil({"/usr/bin/pw-record", "--target", "tunvoy_singers", "--rate",
                                    "48000", "--channels", "6", "--channel-map",
                                    "AUX0,AUX1,AUX2,AUX3,AUX4,AUX5", "--format", "f32", all},
                                   all, 48000 * 4 * 6 * 2);
        ASSERT_TRUE(w.ok) << w.error;
        ASSERT_EQ(w.channels, 6);
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE("channel " + std::to_string(k + 1));
            expectOnlyTone(w.channel(k), w.rate, tones, k);
        }
    }

    // A normal end takes them away, and so does a SIGKILL.
    rx->stop(SIGTERM);
    EXPECT_TRUE(sourcesGone()) << sources();
    rx = receiver();
    EXPECT_NE(sources().find("tunvoy_singer_1\t"), std::string::npos);
    rx->stop(SIGKILL);
    EXPECT_TRUE(sourcesGone()) << sources();
}

TEST_F(SingerMicrophonesTest, DevicesComeBackWhenPipeWireRestarts) {
    auto rx = receiver();
    auto phone = std::make_unique<Child>(
        std::vector<std::string>{builtProgram("tunvoy-phone"), "--id", "c1", "--tone", "500",
                                 "--amplitude", "0.25", "--seconds", "120", "--quiet"},
        env);
    ASSERT_TRUE(rx->waitFor("phone c1 \u2192 slot 0", 10s)) << rx->output();
    const std::size_t offset = rx->output().size();
    stopDaemons();
    ASSERT_TRUE(waitForAfter(*rx, "singers as microphones: PipeWire went away", offset, 10s))
        << rx->output().substr(offset);
    ASSERT_TRUE(startDaemons());
    ASSERT_TRUE(waitForAfter(*rx, appeared, offset, 30s)) << rx->output().substr(offset);
    EXPECT_NE(sources().find("tunvoy_singers\t"), std::string::npos) << sources();
    const std::string file = dir.file("again.wav");
    Wav w = graph->recordUntil({"/usr/bin/pw-record", "--target", "tunvoy_singer_1", "--rate",
                                "48000", "--channels", "1", "--format", "f32", file},
                               file, 48000 * 4 * 2);
    ASSERT_TRUE(w.ok) << w.error;
    expectOnlyTone(w.channel(0), w.rate, tones, 0);
    EXPECT_EQ(rx->wait(0ms), -1) << "the receiver lives on";
}

} // namespace
