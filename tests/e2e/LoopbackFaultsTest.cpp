// The phone simulator's loopback mode puts its packets through the same
// network faults as its other sources, paced by JACK or, with a drift, by
// the phone's own clock: what it reports sending adds up, and the receiver
// sees the gaps.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/LiveRig.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

class LoopbackFaultsTest : public LiveTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(LoopbackFaultsTest, LossReorderAndDuplicatesApply) {
    auto receiver = rig->startReceiver({"--headless"});
    auto phone = rig->startPhone({"--loopback", "TunvoyReceiver:out_L", "--seconds", "4", "--loss",
                                  "0.1", "--reorder", "0.1", "--duplicate", "0.1", "--jitter", "2",
                                  "--drift", GetParam(), "--quiet"});
    ASSERT_EQ(phone->wait(30s), 0) << phone->output();
    EXPECT_TRUE(receiver->waitFor("gaps", 5s)) << receiver->output();
    receiver->stop();

    static const std::regex summary(
        R"(sent (\d+) packets of 240 frames \((\d+) datagrams\): lost (\d+), reordered (\d+), duplicated (\d+), gaps (\d+) smp)");
    std::smatch m;
    const std::string out = phone->output();
    ASSERT_TRUE(std::regex_search(out, m, summary)) << out;
    const long packets = std::stol(m[1]), datagrams = std::stol(m[2]), lost = std::stol(m[3]),
               reordered = std::stol(m[4]), duplicated = std::stol(m[5]);
    EXPECT_GT(packets, 600) << out; // 4 s of 5 ms packets, less the time to find the port
    EXPECT_GT(lost, 0);
    EXPECT_GT(reordered, 0);
    EXPECT_GT(duplicated, 0);
    EXPECT_EQ(datagrams, packets - lost + duplicated);

    // Some lost packets are gaps in the receiver's statistics too.
    static const std::regex gaps(R"(gaps (\d+) smp)");
    long seen = 0;
    for (const std::string& l : linesStartingWith(receiver->output(), "[0] ")) {
        std::smatch g;
        if (std::regex_search(l, g, gaps))
            seen += std::stol(g[1]);
    }
    EXPECT_GT(seen, 0) << receiver->output();
}

INSTANTIATE_TEST_SUITE_P(Pacing, LoopbackFaultsTest, ::testing::Values("0", "300"));

} // namespace
