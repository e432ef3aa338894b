// Audio from a simulated phone to the JACK outputs: the level of a tone, and
// a flood of bad datagrams that must not disturb it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "net/StreamDatagram.h"
#include "settings/Settings.h"
#include "support/JackCapture.h"
#include "support/LiveRig.h"
#include "support/Signal.h"
#include "support/Wav.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// First frame whose magnitude exceeds `level`, or x.size().
std::size_t onset(const std::vector<float>& x, float level) {
    for (std::size_t i = 0; i < x.size(); ++i)
        if (std::fabs(x[i]) > level)
            return i;
    return x.size();
}

class AudioPathTest : public LiveTest {};

TEST_F(AudioPathTest, ToneComesOutOfBothChannelsAtTheVoiceChainsLevel) {
    // Dry, so that both channels carry the chain's output alone.
    Settings::save(0x70e, "reverb", 0.0f);
    ASSERT_TRUE(Settings::sync(std::chrono::seconds(10)));
    auto receiver = rig->startReceiver({"--headless"});
    ASSERT_NE(receiver->output().find("listening on udp"), std::string::npos) << receiver->output();
    // The main thread sets a newly bound phone's reverb mix after the
    // binding, so a tone from the first datagram on could start with the
    // default reverb on a loaded machine. Bind the phone first with silence;
    // two statistics lines later the main thread has gone past that.
    UdpPeer early;
    std::uint32_t position = 0;
    const auto settle = std::chrono::steady_clock::now() + 15s;
    std::size_t bound = std::string::npos, statLines = 0;
    while (statLines < 2 && std::chrono::steady_clock::now() < settle) {
        early.send(streamDatagram(position, 48000, 0x70e, std::vector<float>(240)));
        position += 240;
        std::this_thread::sleep_for(5ms);
        const std::string out = receiver->output();
        if (bound == std::string::npos) {
            const auto at = out.find("phone 70e \u2192 slot 0");
            if (at != std::string::npos)
                bound = out.find('\n', at);
        } else {
            statLines = 0;
            for (auto at = out.find("[0] ", bound); at != std::string::npos;
                 at = out.find("[0] ", at + 1))
                ++statLines;
        }
    }
    ASSERT_EQ(statLines, 2u) << receiver->output();

    JackCapture capture({"TunvoyReceiver:out_L", "TunvoyReceiver:out_R"}, 48000 * 12);
    ASSERT_TRUE(capture.ok());
    // The dummy server drops cycles on a loaded machine, and the jitter buffer
    // then drops what they would have played: the phone plays until the
    // capture holds four seconds of tone, however long that takes.
    auto phone = rig->startPhone(
        {"--id", "70e", "--tone", "440", "--amplitude", "0.25", "--seconds", "60", "--quiet"});
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool enough = false;
    while (!enough && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        const std::vector<float> sofar = capture.channel(0);
        enough = onset(sofar, 1e-4f) + 48000 * 4 < sofar.size();
    }
    phone->stop();
    receiver->stop();

    // The capture may go on between the two copies: compare what both hold.
    std::vector<float> left = capture.channel(0);
    std::vector<float> right = capture.channel(1);
    const std::size_t frames = std::min(left.size(), right.size());
    left.resize(frames);
    right.resize(frames);
    const std::size_t start = onset(left, 1e-4f);
    ASSERT_LT(start + 48000 * 4, left.size()) << "less than four seconds of tone";
    // Sample for sample, in every cycle the capture read in time. A cycle
    // it read late, after cycles it missed, can hold out_L and out_R from
    // different moments of the receiver's cycle (seen on a loaded machine:
    // out_L all zeros, or zeros after its first 8 samples, beside out_R's
    // tone), so those are left out.
    std::size_t compared = 0, differing = 0, first = frames;
    for (std::size_t i = 0; i < frames; ++i) {
        if (capture.readLate(static_cast<std::int64_t>(i)))
            continue;
        compared += i >= start;
        if (left[i] != right[i]) {
            ++differing;
            first = std::min(first, i);
        }
    }
    EXPECT_EQ(differing, 0u) << "both channels carry the same samples; first difference at frame "
                             << first << ", the tone from frame " << start;
    EXPECT_GE(compared, 48000u) << "less than a second of tone compared";

    // The same tone through the offline mode's voice chain.
    const std::string in = rig->home.file("tone.f32"), out = rig->home.file("tone.wav");
    {
        std::vector<float> tone(48000 * 5);
        double phase = 0.0;
        for (float& x : tone) {
            x = static_cast<float>(0.25 * std::sin(phase));
            phase += 6.283185307179586 * 440.0 / 48000.0;
        }
        std::ofstream f(in, std::ios::binary);
        f.write(reinterpret_cast<const char*>(tone.data()),
                static_cast<std::streamsize>(tone.size() * sizeof(float)));
    }
    const ProcessResult offline =
        run({builtProgram("TunvoyReceiver"), "--process", in, out}, rig->env(), 60s);
    ASSERT_EQ(offline.status, 0) << offline.output;
    const Wav wav = readWav(out);
    ASSERT_TRUE(wav.ok) << wav.error;
    const std::vector<float>& reference = wav.samples;

    // Seconds 3 to 4 of the tone: the auto-level has settled in both.
    const double live = rms(left, start + 48000 * 3, start + 48000 * 4);
    const double chain = rms(reference, 48000 * 3, 48000 * 4);
    ASSERT_GT(chain, 0.01);
    EXPECT_NEAR(20.0 * std::log10(live / chain), 0.0, 1.0) << live << " vs " << chain;
}

TEST_F(AudioPathTest, FloodOfBadDatagramsLeavesTheGoodPhoneAlone) {
    auto receiver = rig->startReceiver({"--headless"});
    ASSERT_NE(receiver->output().find("listening on udp"), std::string::npos) << receiver->output();
    JackCapture capture({"TunvoyReceiver:out_L", "TunvoyReceiver:out_R"}, 48000 * 20);
    ASSERT_TRUE(capture.ok());
    auto phone = rig->startPhone({"--id", "900d", "--seconds", "25", "--quiet"});
    ASSERT_TRUE(receiver->waitFor("phone 900d \u2192 slot 0", 10s));
    // Let the good phone settle: two statistics lines of its own (the first
    // holds its start), then note where its calm part ends.
    const std::size_t bound = receiver->output().size();
    ASSERT_TRUE(waitForAfter(*receiver, "[0] ", bound, 5s)) << receiver->output();
    const std::size_t firstLine = receiver->output().find("[0] ", bound);
    ASSERT_TRUE(waitForAfter(*receiver, "[0] ", firstLine + 1, 5s)) << receiver->output();
    const std::size_t calmEnd = receiver->output().size();

    UdpPeer flood;
    std::mt19937_64 random(42);
    std::vector<unsigned char> d(65536);
    long rssAfterBinding = -1;
    const auto start = std::chrono::steady_clock::now();
    // A fixed count on an absolute schedule over 10 s: a sender slowed by a
    // loaded machine catches up instead of sending fewer.
    constexpr long floodCount = 12000;
    long sent = 0;
    while (sent < floodCount) {
        const std::size_t length = static_cast<std::size_t>(random() % 65537);
        for (auto& b : d)
            b = static_cast<unsigned char>(random());
        if (random() % 2) {
            // The right rate, a random id and samples that are no audio.
            StreamDatagram::compose({.position = static_cast<std::uint32_t>(random()),
                                     .rate = StreamDatagram::streamRate,
                                     .phoneId = random()},
                                    d.data());
            const float poison[] = {std::nanf(""), INFINITY, -INFINITY, 3e38f, -3e38f, 1e20f};
            for (std::size_t off = StreamDatagram::headerSize; off + 4 <= length; off += 4)
                std::memcpy(&d[off], &poison[(off / 4) % 6], 4);
        }
        flood.send(d.data(), length);
        ++sent;
        std::this_thread::sleep_until(start + std::chrono::microseconds(10s) * sent / floodCount);
        if (rssAfterBinding < 0 && std::chrono::steady_clock::now() - start > 2s)
            rssAfterBinding = residentKiB(receiver->pid());
    }
    const long rssAtEnd = residentKiB(receiver->pid());
    const std::size_t floodEnd = receiver->output().size();
    EXPECT_TRUE(waitForAfter(*receiver, "[0] ", floodEnd, 5s)) << "still running";
    EXPECT_EQ(phone->wait(30s), 0);
    EXPECT_EQ(receiver->stop(), 128 + 15);

    EXPECT_LT(rssAtEnd - rssAfterBinding, 1024) << rssAfterBinding << " KiB -> " << rssAtEnd;

    // The good phone kept its slot and its sound: no underrun during the flood.
    const std::string out = receiver->output();
    static const std::regex slot0(R"(\[0\] pkts/s (\d+) .* underruns (\d+))");
    long packets = 0;
    long underruns = 0, lines = 0;
    for (const std::string& l : testsupport::lines(out.substr(calmEnd, floodEnd - calmEnd))) {
        std::smatch m;
        if (std::regex_search(l, m, slot0)) {
            packets += std::stol(m[1]);
            underruns += std::stol(m[2]);
            ++lines;
        }
    }
    EXPECT_GE(lines, 8);
    EXPECT_GE(packets, 150 * lines) << "the good phone's packets kept coming";
    // Alone on a machine this is 0. A few are allowed for a loaded machine
    // (the flood sender competes for the cores); a receiver stalled by the
    // flood would starve the good phone every second.
    EXPECT_LE(underruns, 3) << out;
    EXPECT_EQ(linesStartingWith(out, "phone 900d").size(), 1u);

    for (std::size_t c = 0; c < 2; ++c) {
        const std::vector<float> x = capture.channel(c);
        std::size_t bad = 0;
        for (float v : x)
            bad += std::isfinite(v) ? 0 : 1;
        EXPECT_EQ(bad, 0u) << "channel " << c;
    }
}

} // namespace
