// Each singer as a microphone on PipeWire while the receiver runs on plain
// jackd: the rig's JACK dummy server for the receiver, a private PipeWire
// daemon beside it (its own runtime folder and session bus, a null sink to
// drive its graph). The receiver's JACK ports are not in PipeWire's graph,
// so the devices are capture streams of its own, fed from the audio thread
// through rings at PipeWire's clock: pw-record gets each singer's tone from
// its device and from its channel of the six-channel one, PortAudio by the
// device's name through the shipped PipeWire ALSA file, and the devices go
// with the receiver, SIGKILL included.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "support/LiveRig.h"
#include "support/PrivatePipeWire.h"
#include "support/Process.h"
#include "support/Signal.h"
#include "support/Wav.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const double tones[] = {500.0, 700.0};

class SingerStreamsTest : public LiveTest {
  protected:
    // Whether no tunvoy_ node is left within the deadline.
    bool nodesGone() {
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline) {
            if (run({"/usr/bin/pw-cli", "ls", "Node"}, graph->env, 10s)
                    .output.find("tunvoy_singer") == std::string::npos)
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    TempDir dir;
    std::unique_ptr<PrivatePipeWire> graph;
};

TEST_F(SingerStreamsTest, OnPlainJackdTheDevicesAreStreamsOfTheirOwn) {
    for (const char* program : {"/usr/bin/pipewire", "/usr/bin/wireplumber", "/usr/bin/dbus-daemon",
                                "/usr/bin/pw-record", "/usr/bin/pw-cli"})
        if (access(program, X_OK) != 0)
            GTEST_SKIP() << program << " is not installed";
    graph = std::make_unique<PrivatePipeWire>(dir, false);
    ASSERT_TRUE(graph->start(false)) << "the private PipeWire graph did not come up";
    std::ofstream(dir.file("home/.asoundrc"))
        << "<" TUNVOY_SOURCE_DIR "/packaging/alsa/60-tunvoy-singers-pipewire.conf>\n";

    auto receiver = rig->startReceiver({"--headless", "--mics", "--web-port", "0"});
    ASSERT_TRUE(receiver->waitFor(
        "singers as microphones: tunvoy_singer_1 \u2026 tunvoy_singer_6, tunvoy_singers", 30s))
        << receiver->output();
    std::vector<std::unique_ptr<Child>> phones;
    for (int k = 0; k < 2; ++k) {
        const std::string id = "e" + std::to_string(k + 1);
        phones.push_back(
            rig->startPhone({"--id", id, "--tone", std::to_string(static_cast<int>(tones[k])),
                             "--amplitude", "0.25", "--seconds", "90", "--quiet"}));
        ASSERT_TRUE(receiver->waitFor("phone " + id + " \u2192 slot " + std::to_string(k), 10s))
            << receiver->output();
    }
    for (int k = 0; k < 2; ++k) {
        const std::string node = "tunvoy_singer_" + std::to_string(k + 1);
        SCOPED_TRACE(node);
        const std::string file = dir.file(node + ".wav");
        Wav w = graph->recordUntil({"/usr/bin/pw-record", "--target", node, "--rate", "48000",
                                    "--channels", "1", "--format", "f32", file},
                                   file, 48000 * 4 * 2);
        ASSERT_TRUE(w.ok) << w.error;
        expectOnlyTone(w.channel(0), w.rate, tones, k);

        // Through PortAudio by the device's name, as PortAudio games open
        // it (the shipped PipeWire ALSA file): 44.1 kHz, 16 bits, mono.
        const std::string recorder = builtProgram("tunvoy-portaudio-record");
        if (access(recorder.c_str(), X_OK) != 0)
            continue;
        const std::string viaPortAudio = dir.file(node + "-portaudio.wav");
        ProcessResult r = run({recorder, node, "1.5", viaPortAudio}, graph->env, 60s);
        ASSERT_EQ(r.status, 0) << r.output << r.errors;
        w = readWav(viaPortAudio);
        ASSERT_TRUE(w.ok) << w.error;
        EXPECT_EQ(w.rate, 44100);
        expectOnlyTone(w.channel(0), w.rate, tones, k);
    }
    {
        const std::string file = dir.file("all.wav");
        Wav w = graph->recordUntil({"/usr/bin/pw-record", "--target", "tunvoy_singers", "--rate",
                                    "48000", "--channels", "6", "--channel-map",
                                    "AUX0,AUX1,AUX2,AUX3,AUX4,AUX5", "--format", "f32", file},
                                   file, 48000 * 4 * 6 * 2);
        ASSERT_TRUE(w.ok) << w.error;
        ASSERT_EQ(w.channels, 6);
        for (int k = 0; k < 2; ++k) {
            SCOPED_TRACE("channel " + std::to_string(k + 1));
            expectOnlyTone(w.channel(k), w.rate, tones, k);
        }
    }
    receiver->stop(SIGKILL);
    EXPECT_TRUE(nodesGone());
}

} // namespace
