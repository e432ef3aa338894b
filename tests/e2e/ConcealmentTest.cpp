// Lost packets against the real receiver: a phone that loses 3 % of its
// packets while it sings a sustained vowel leaves no hole in what the
// speakers play.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <regex>
#include <thread>

#include "ConcealmentReplay.h"
#include "settings/Settings.h"
#include "support/JackCapture.h"
#include "support/LiveRig.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

class ConcealmentTest : public LiveTest {};

TEST_F(ConcealmentTest, LostPacketsLeaveNoHoleInASustainedVowel) {
    // Dry, without the noise gate and the low cut, whose tail would fill
    // part of a hole by itself.
    Settings::save(0xc0, "reverb", 0.0f);
    Settings::save(0xc0, "gateOn", 0.0f);
    Settings::save(0xc0, "lowCut", 0.0f);
    const std::string file = rig->home.file("vowel.f32");
    {
        std::vector<float> vowel = concealreplay::sungVowel(30.0);
        for (float& x : vowel) {
            x *= 2.5f; // peaks near -12 dBFS
        }
        std::ofstream f(file, std::ios::binary);
        f.write(reinterpret_cast<const char*>(vowel.data()),
                static_cast<std::streamsize>(vowel.size() * sizeof(float)));
    }
    auto receiver = rig->startReceiver({"--headless"});
    ASSERT_NE(receiver->output().find("listening on udp"), std::string::npos) << receiver->output();
    JackCapture capture({"TunvoyReceiver:out_L"}, 48000 * 40);
    ASSERT_TRUE(capture.ok());
    auto phone = rig->startPhone({"--id", "c0", "--file", file, "--loss", "0.03", "--seed", "5",
                                  "--seconds", "30", "--quiet"});

    // Six seconds of vowel after its first second, however long the loaded
    // machine takes to play them.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::size_t start = 0;
    std::vector<float> played;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        played = capture.channel(0);
        start =
            static_cast<std::size_t>(std::find_if(played.begin(), played.end(),
                                                  [](float x) { return std::fabs(x) > 0.01f; }) -
                                     played.begin());
        if (start + 48000 * 7 < played.size()) {
            break;
        }
    }
    phone->stop();
    receiver->stop();
    ASSERT_LT(start + 48000 * 7, played.size()) << "less than seven seconds of vowel";
    // The receiver saw the holes: its statistics count them as gaps.
    EXPECT_TRUE(std::regex_search(receiver->output(), std::regex("gaps [1-9][0-9]* smp")))
        << receiver->output();

    // No run of more than 2 ms below -40 dBFS; the vowel crosses zero much
    // faster than that, and every lost packet used to leave 5 ms of silence.
    std::size_t quiet = 0, longest = 0, at = 0;
    for (std::size_t i = start + 48000; i < start + 48000 * 7; ++i) {
        quiet = std::fabs(played[i]) < 0.01f ? quiet + 1 : 0;
        if (quiet > longest) {
            longest = quiet;
            at = i;
        }
    }
    EXPECT_LE(longest, 96u) << "a hole of " << longest << " samples ending at "
                            << static_cast<double>(at - start) / 48000.0 << " s";
}

} // namespace
