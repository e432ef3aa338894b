// Measure mode with the phone simulator as the microphone: in loopback it
// hears the receiver's output and streams it back, so the clicks return.

#include <gtest/gtest.h>

#include <regex>

#include "support/LiveRig.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

class MeasureTest : public LiveTest {};

TEST_F(MeasureTest, LoopbackPhoneReportsALatency) {
    auto receiver = rig->startReceiver({"--headless", "--measure"});
    auto phone =
        rig->startPhone({"--loopback", "TunvoyReceiver:out_L", "--seconds", "0", "--quiet"});
    static const std::regex report(
        "^\\[0\\] .*  \u25B6 voice\u2192speaker latency ([0-9]+\\.[0-9]) ms$");
    double latency = -1.0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (latency < 0 && std::chrono::steady_clock::now() < deadline) {
        receiver->waitFor("never", 200ms);
        for (const std::string& l : lines(receiver->output())) {
            std::smatch m;
            if (std::regex_match(l, m, report))
                latency = std::stod(m[1]);
        }
    }
    phone->stop();
    receiver->stop();
    ASSERT_GT(latency, 0.0) << receiver->output();
    // Output buffering, a 240-sample packet and the jitter buffer: well
    // under the 500 ms detection window.
    EXPECT_LT(latency, 200.0) << receiver->output();
}

TEST_F(MeasureTest, SilentPhoneHearsNoClick) {
    auto receiver = rig->startReceiver({"--headless", "--measure"});
    auto phone = rig->startPhone({"--silence", "--seconds", "4", "--quiet"});
    EXPECT_TRUE(receiver->waitFor("  \u25B6 (no click heard)\n", 15s)) << receiver->output();
    phone->stop();
    receiver->stop();
    for (const std::string& l : linesStartingWith(receiver->output(), "[0] "))
        EXPECT_TRUE(l.ends_with("  \u25B6 (no click heard)")) << l;
}

} // namespace
