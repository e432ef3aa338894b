// Two simulated phones whose clocks run 300 ppm fast and 300 ppm slow stream
// for a minute each, at the same time, into the receiver on the dummy JACK
// server: after the first 10 s neither drops out, and each queue stays
// where its target puts it. The target is fixed at 12 ms (--jitter 12): the
// test is about the clocks, and an adaptive target would also follow the
// scheduling delays of a loaded machine. Read directly, the slow phone would
// drain those 12 ms within 40 s and the fast one would sit half a target
// above it, skipping samples.

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <utility>

#include "support/LiveRig.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

class ClockDriftTest : public LiveTest {};

struct Second {
    int packets;
    double queuedMs, targetMs;
    int underruns;
};

TEST_F(ClockDriftTest, FastAndSlowPhonesPlayWithoutDropouts) {
    // The sound card here is the dummy server. Without real-time scheduling
    // it falls behind whenever its cycles come late (by some hundreds of ppm
    // on a loaded machine: a card whose clock runs slow), so this test's
    // server runs with it where the machine allows.
    rig->jack.reset();
    rig->jack = std::make_unique<JackServer>(48000, 64, true);
    ASSERT_TRUE(rig->jack->ready());
    auto receiver = rig->startReceiver({"--headless", "--jitter", "12"});
    auto fast = rig->startPhone({"--id", "a1", "--seconds", "60", "--drift", "300", "--quiet"});
    ASSERT_TRUE(receiver->waitFor("phone a1 \u2192 slot 0", 10s));
    auto slow = rig->startPhone({"--id", "b2", "--seconds", "60", "--drift", "-300", "--quiet"});
    EXPECT_EQ(fast->wait(90s), 0) << fast->output();
    EXPECT_EQ(slow->wait(30s), 0) << slow->output();

    static const std::regex line(
        R"(\[(\d)\] pkts/s (\d+) \(240 frames\)  queued (\d+\.\d) ms  target (\d+\.\d) ms  gaps \d+ smp  late \d+  underruns (\d+))");
    std::vector<Second> seconds[2];
    for (const std::string& l : lines(receiver->output())) {
        std::smatch m;
        if (!std::regex_match(l, m, line))
            continue;
        const int slot = std::stoi(m[1]);
        ASSERT_LT(slot, 2) << l;
        seconds[slot].push_back(
            {std::stoi(m[2]), std::stod(m[3]), std::stod(m[4]), std::stoi(m[5])});
    }
    for (int slot = 0; slot < 2; ++slot) {
        SCOPED_TRACE(slot == 0 ? "+300 ppm" : "-300 ppm");
        auto& s = seconds[slot];
        // The second in which the phone stopped, and any after it, hold the
        // stream's end: the buffer then runs dry as it should. A phone that
        // stops just before a tick still sends most of that second's
        // packets, so the last second with packets goes too.
        while (!s.empty() && s.back().packets < 190)
            s.pop_back();
        if (!s.empty())
            s.pop_back();
        ASSERT_GE(s.size(), 54u) << receiver->output();
        // A line is one sample, taken at any moment, of a queue that rises
        // by a 5 ms packet at every arrival and falls with every JACK cycle
        // (and the dummy server's cycles come unevenly): single samples
        // scatter over a packet and more around the mean (about 1.5 ms
        // standard deviation), so a mean of ten of them still wanders by
        // half a millisecond. The means over each half of the run after the
        // first 10 s (some 25 samples each) must be within 2 ms of the
        // target: a queue that drains or piles up with the drift fails that.
        const std::size_t half = 10 + (s.size() - 10) / 2;
        for (auto [from, to] : {std::pair{std::size_t{10}, half}, std::pair{half, s.size()}}) {
            double queued = 0.0, target = 0.0;
            for (std::size_t i = from; i < to; ++i) {
                queued += s[i].queuedMs / static_cast<double>(to - from);
                target += s[i].targetMs / static_cast<double>(to - from);
            }
            std::printf("%s seconds %zu-%zu: queued %.2f ms, target %.2f ms\n",
                        slot == 0 ? "+300" : "-300", from, to, queued, target);
            EXPECT_NEAR(queued, target, 2.0) << "seconds " << from << " to " << to;
        }
        for (std::size_t i = 10; i < s.size(); ++i)
            EXPECT_EQ(s[i].underruns, 0) << "second " << i << "\n" << receiver->output();
    }
}

} // namespace
