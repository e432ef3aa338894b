// The headless statistics lines for two simulated phones with packet loss
// and reordering: one line per phone and second, slot 0 first, and counters
// that add up to what the phones did.

#include <gtest/gtest.h>

#include <regex>

#include "support/LiveRig.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

struct Totals {
    long long packets = 0, gaps = 0, lines = 0;
};

// The "sent ..." summary of the simulator: datagrams and gap samples.
Totals phoneSummary(const std::string& out) {
    static const std::regex summary(R"(\((\d+) datagrams\).* gaps (\d+) smp;)");
    std::smatch m;
    Totals t;
    if (std::regex_search(out, m, summary)) {
        t.packets = std::stoll(m[1]);
        t.gaps = std::stoll(m[2]);
    }
    return t;
}

class StatsLineTest : public LiveTest {};

TEST_F(StatsLineTest, CountersUnderLossAndReordering) {
    auto receiver = rig->startReceiver({"--headless"});
    const std::vector<std::string> faults = {"--loss", "0.05", "--reorder", "0.05", "--quiet"};
    auto args = [&](const char* id, const char* seconds, const char* seed) {
        std::vector<std::string> a = {"--id", id, "--seconds", seconds, "--seed", seed};
        a.insert(a.end(), faults.begin(), faults.end());
        return a;
    };
    static const std::regex line(
        R"(\[(\d)\] pkts/s (\d+) \((\d+) frames\)  queued \d+\.\d ms  target \d+\.\d ms  gaps (\d+) smp  late (\d+)  underruns (\d+))");
    auto phoneA = rig->startPhone(args("a1", "6", "3"));
    ASSERT_TRUE(receiver->waitFor("phone a1 \u2192 slot 0", 10s));
    auto phoneB = rig->startPhone(args("b2", "3", "4"));
    EXPECT_EQ(phoneB->wait(30s), 0);
    EXPECT_EQ(phoneA->wait(30s), 0);
    const Totals sentA = phoneSummary(phoneA->output());
    const Totals sentB = phoneSummary(phoneB->output());
    ASSERT_GT(sentA.packets, 1000) << phoneA->output();
    ASSERT_GT(sentA.gaps, 0) << phoneA->output();

    // The tick after the phones ended takes their last packets.
    Totals seen[2];
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    do {
        receiver->waitFor("never", 100ms);
        seen[0] = seen[1] = Totals{};
        std::string previous;
        for (const std::string& l : lines(receiver->output())) {
            if (l.rfind("[", 0) != 0)
                continue;
            std::smatch m;
            ASSERT_TRUE(std::regex_match(l, m, line)) << l;
            const int slot = std::stoi(m[1]);
            ASSERT_LT(slot, 2) << l;
            ASSERT_EQ(m[3], "240");
            seen[slot].packets += std::stoll(m[2]);
            seen[slot].gaps += std::stoll(m[4]);
            ++seen[slot].lines;
            // While both stream, each slot-1 line follows the slot-0 line
            // of the same tick.
            if (slot == 1) {
                ASSERT_EQ(previous.rfind("[0] ", 0), 0u) << receiver->output();
            }
            previous = l;
        }
    } while ((seen[0].packets != sentA.packets || seen[1].packets != sentB.packets) &&
             std::chrono::steady_clock::now() < deadline);
    receiver->stop();

    EXPECT_EQ(seen[0].packets, sentA.packets);
    EXPECT_EQ(seen[0].gaps, sentA.gaps);
    EXPECT_EQ(seen[1].packets, sentB.packets);
    EXPECT_EQ(seen[1].gaps, sentB.gaps);
    // About one line per second of streaming.
    EXPECT_GE(seen[0].lines, 6);
    EXPECT_LE(seen[0].lines, 8);
    EXPECT_GE(seen[1].lines, 3);
    EXPECT_LE(seen[1].lines, 5);
}

} // namespace
