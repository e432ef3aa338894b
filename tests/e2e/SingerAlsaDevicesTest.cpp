// Each singer as an ALSA capture device on plain jackd: the receiver with
// --mics on the rig's JACK dummy server and no PipeWire daemon says why it
// makes no devices itself, and the shipped ALSA configuration (the JACK ALSA
// plugin) gives arecord and PortAudio (the tests' own recorder) each
// singer's tone at 44.1 kHz 16-bit mono, as games that open an ALSA or
// PortAudio device by name record it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <fstream>
#include <glob.h>
#include <unistd.h>

#include "support/LiveRig.h"
#include "support/Process.h"
#include "support/Signal.h"
#include "support/Wav.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

const double tones[] = {500.0, 700.0};

class SingerAlsaDevicesTest : public LiveTest {};

TEST_F(SingerAlsaDevicesTest, ShippedConfigurationGivesEachSingerOnPlainJackd) {
    glob_t plugin{};
    const bool hasPlugin =
        glob("/usr/lib/*/alsa-lib/libasound_module_pcm_jack.so", 0, nullptr, &plugin) == 0;
    globfree(&plugin);
    if (access("/usr/bin/arecord", X_OK) != 0 || !hasPlugin)
        GTEST_SKIP() << "arecord or the JACK ALSA plugin (libasound2-plugins) is not installed";
    // No PipeWire daemon to be found.
    setenv("PIPEWIRE_RUNTIME_DIR", rig->home.file("no-pipewire").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", rig->home.file("no-pipewire").c_str(), 1);
    unsetenv("PIPEWIRE_REMOTE");
    std::ofstream(rig->home.file(".asoundrc"))
        << "<" TUNVOY_SOURCE_DIR "/packaging/alsa/60-tunvoy-singers.conf>\n";

    auto receiver = rig->startReceiver({"--headless", "--mics", "--web-port", "0"});
    ASSERT_TRUE(
        receiver->waitFor("singers as microphones: none (no PipeWire daemon reachable", 10s))
        << receiver->output();
    std::vector<std::unique_ptr<Child>> phones;
    for (int k = 0; k < 2; ++k) {
        const std::string id = "b" + std::to_string(k + 1);
        phones.push_back(
            rig->startPhone({"--id", id, "--tone", std::to_string(static_cast<int>(tones[k])),
                             "--amplitude", "0.25", "--seconds", "90", "--quiet"}));
        ASSERT_TRUE(receiver->waitFor("phone " + id + " \u2192 slot " + std::to_string(k), 10s))
            << receiver->output();
    }
    for (int k = 0; k < 2; ++k) {
        const std::string device = "tunvoy_singer_" + std::to_string(k + 1);
        SCOPED_TRACE(device);
        const std::string file = rig->home.file(device + ".wav");
        ProcessResult r = run({"/usr/bin/arecord", "-q", "-D", device, "-f", "S16_LE", "-r",
                               "44100", "-c", "1", "-d", "2", file},
                              rig->env(), 30s);
        ASSERT_EQ(r.status, 0) << r.output << r.errors;
        Wav w = readWav(file);
        ASSERT_TRUE(w.ok) << w.error;
        EXPECT_EQ(w.rate, 44100);
        expectOnlyTone(w.channel(0), w.rate, tones, k);

        // And through PortAudio (the tests' own recorder), which lists the
        // device only when its probe's period request is granted.
        const std::string recorder = builtProgram("tunvoy-portaudio-record");
        if (access(recorder.c_str(), X_OK) != 0)
            continue;
        const std::string viaPortAudio = rig->home.file(device + "-portaudio.wav");
        r = run({recorder, device, "2", viaPortAudio}, rig->env(), 60s);
        ASSERT_EQ(r.status, 0) << r.output << r.errors;
        w = readWav(viaPortAudio);
        ASSERT_TRUE(w.ok) << w.error;
        EXPECT_EQ(w.rate, 44100);
        expectOnlyTone(w.channel(0), w.rate, tones, k);
    }
    {
        const std::string file = rig->home.file("all.wav");
        ProcessResult r = run({"/usr/bin/arecord", "-q", "-D", "tunvoy_singers", "-f", "S16_LE",
                               "-r", "48000", "-c", "6", "-d", "2", file},
                              rig->env(), 30s);
        ASSERT_EQ(r.status, 0) << r.output << r.errors;
        Wav w = readWav(file);
        ASSERT_TRUE(w.ok) << w.error;
        ASSERT_EQ(w.channels, 6);
        for (int k = 0; k < 2; ++k) {
            SCOPED_TRACE("channel " + std::to_string(k + 1));
            expectOnlyTone(w.channel(k), w.rate, tones, k);
        }
    }
}

} // namespace
