// The running receiver while another process holds its settings database's
// WAL-index lock bytes for 15 s (every SQLite call then waits for seconds):
// a singing phone keeps getting its replies, new phones bind with their
// saved values, and the statistics lines keep coming once a second.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "settings/Settings.h"
#include "support/LiveRig.h"
#include "support/WalIndexLock.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SettingsLockTest : public LiveTest {};

TEST_F(SettingsLockTest, NothingWaitsForALockedDatabase) {
    Settings::save(0xb2, "volume", -3.0f);
    Settings::save(0xc3, "volume", -4.0f);
    ASSERT_TRUE(Settings::sync(10s));
    auto receiver = rig->startReceiver({"--headless"});
    ASSERT_NE(receiver->output().find("listening on udp"), std::string::npos) << receiver->output();

    UdpPeer singer, second, third;
    std::vector<float> samples(240, 0.1f);
    std::uint32_t position = 0;
    auto sing = [&] {
        singer.send(streamDatagram(position, 48000, 0xa1, samples));
        position += 240;
    };
    for (int i = 0; i < 40; ++i) {
        sing();
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(receiver->waitFor("phone a1 \u2192 slot 0", 5s)) << receiver->output();

    WalIndexLock lock(rig->home.file("config") + "/tunvoy/org.tunvoy.receiver.settings.sqlite3");
    ASSERT_TRUE(lock.held()) << lock.error();
    const auto locked = Clock::now();
    std::vector<double> replies;    // kernel receive times, seconds
    std::vector<double> statsLines; // when each new "[0] " line was seen, seconds
    std::size_t linesSeen = linesStartingWith(receiver->output(), "[0] ").size();
    auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - locked).count(); };
    bool secondSent = false, thirdSent = false;
    while (Clock::now() - locked < 15s) {
        sing();
        if (!secondSent && Clock::now() - locked > 3s) {
            second.send(streamDatagram(0, 48000, 0xb2, samples));
            secondSent = true;
        }
        if (!thirdSent && Clock::now() - locked > 9s) {
            third.send(streamDatagram(0, 48000, 0xc3, samples));
            thirdSent = true;
        }
        for (UdpPeer::Reply r = singer.nextReply(0ms); !r.bytes.empty(); r = singer.nextReply(0ms))
            replies.push_back(r.at);
        const std::size_t n = linesStartingWith(receiver->output(), "[0] ").size();
        for (; linesSeen < n; ++linesSeen)
            statsLines.push_back(seconds());
        std::this_thread::sleep_for(5ms);
    }
    const std::string during = receiver->output();
    lock.release();

    auto longestGap = [](const std::vector<double>& times) {
        double gap = 0.0;
        for (std::size_t i = 1; i < times.size(); ++i)
            gap = std::max(gap, times[i] - times[i - 1]);
        return gap;
    };
    const double replyGap = longestGap(replies);
    const double lineGap = longestGap(statsLines);
    std::printf("under a 15 s WAL-index lock: %zu replies, longest gap %.0f ms; %zu statistics "
                "lines, longest gap %.2f s\n",
                replies.size(), replyGap * 1000.0, statsLines.size(), lineGap);
    RecordProperty("longest_reply_gap_ms", std::to_string(replyGap * 1000.0));
    // One reply per 50 ms: a receiver thread that waited for the database
    // would leave a gap of seconds.
    EXPECT_GT(replies.size(), 200u);
    EXPECT_LT(replyGap, 1.0);
    EXPECT_GE(statsLines.size(), 13u);
    EXPECT_LT(lineGap, 2.5);
    EXPECT_NE(during.find("phone b2 \u2192 slot 1 from ::ffff:127.0.0.1: volume -3.0 dB"),
              std::string::npos)
        << during;
    EXPECT_NE(during.find("phone c3 \u2192 slot 2 from ::ffff:127.0.0.1: volume -4.0 dB"),
              std::string::npos)
        << during;
    EXPECT_EQ(during.find("settings: "), std::string::npos) << during;

    // SIGTERM still ends it at once.
    const auto stopping = Clock::now();
    receiver->stop();
    EXPECT_LT(Clock::now() - stopping, 3s);
}

} // namespace
