// The receiver's datagram handling, driven directly without a socket: what
// reaches the route, the sample-rate message and the reply clock.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <vector>

#include "net/Receiver.h"
#include "support/LiveRig.h"

namespace {

using testsupport::streamDatagram;

class ReceiverTest : public ::testing::Test {
  protected:
    struct Routed {
        std::uint64_t id;
        std::uint32_t position;
        std::int64_t samples;
        double at;
        const sockaddr* from;
    };

    void start(Receiver::Setup setup = {}) {
        receiver = std::make_unique<Receiver>(
            setup, [this](const StreamDatagram& d, double at, const sockaddr* from, socklen_t) {
                routed.push_back({d.header.phoneId, d.header.position, d.sampleCount(), at, from});
                // The lane is the id's last hex digit.
                return taken ? static_cast<int>(d.header.phoneId & 0xf) : -1;
            });
        address.sin6_family = AF_INET6;
        inet_pton(AF_INET6, "::ffff:192.0.2.7", &address.sin6_addr);
    }

    // Handles one datagram (cut to `length` bytes when given); returns
    // whether a reply is due. Captures what the receiver prints.
    bool feed(const std::vector<unsigned char>& d, double at = 1.0, long length = -2) {
        // The datagram goes through an aligned buffer, like the receive buffer.
        std::vector<float> aligned(d.size() / 4 + 2);
        std::memcpy(aligned.data(), d.data(), d.size());
        testing::internal::CaptureStdout();
        const bool reply =
            receiver->handle(reinterpret_cast<const unsigned char*>(aligned.data()),
                             length == -2 ? static_cast<long>(d.size()) : length, at,
                             reinterpret_cast<const sockaddr*>(&address), sizeof address);
        printed += testing::internal::GetCapturedStdout();
        return reply;
    }

    std::unique_ptr<Receiver> receiver;
    sockaddr_in6 address{};
    std::vector<Routed> routed;
    bool taken = true;
    std::string printed;
};

TEST_F(ReceiverTest, RoutesEveryGoodDatagramWithItsArrivalAndSource) {
    start();
    const auto d = streamDatagram(480, 48000, 0x51, {0.5f, 0.25f}, 3);
    EXPECT_FALSE(feed(d, 1.0, 15));
    EXPECT_FALSE(feed(d, 1.0, -1)) << "a failed receive";
    EXPECT_TRUE(routed.empty());

    EXPECT_FALSE(feed(streamDatagram(0, 48000, 0x51, {}), 2.5)) << "header only: no reply";
    EXPECT_TRUE(feed(d, 3.5)) << "the first datagram with samples gets a reply";
    ASSERT_EQ(routed.size(), 2u);
    EXPECT_EQ(routed[0].samples, 0);
    EXPECT_EQ(routed[0].at, 2.5);
    EXPECT_EQ(routed[1].id, 0x51u);
    EXPECT_EQ(routed[1].position, 480u);
    EXPECT_EQ(routed[1].samples, 2);
    EXPECT_EQ(routed[1].at, 3.5);
    EXPECT_EQ(routed[1].from, reinterpret_cast<const sockaddr*>(&address));
    EXPECT_EQ(printed, "");
}

TEST_F(ReceiverTest, RateMessageOnceAndZeroIdSilently) {
    start();
    feed(streamDatagram(0, 48000, 0, {0.1f}));
    EXPECT_EQ(printed, "");
    feed(streamDatagram(0, 44100, 9, {0.1f}));
    EXPECT_EQ(printed, "ignoring stream at 44100 Hz (need 48000)\n");
    feed(streamDatagram(0, 16000, 9, {0.1f}));
    EXPECT_EQ(printed, "ignoring stream at 44100 Hz (need 48000)\n");
    EXPECT_TRUE(routed.empty()) << "neither a wrong rate nor id 0 reaches the route";
}

// Each lane (a singer) has its own reply clock: one reply per 50 ms at
// most, however often another lane's phone sends; a lane the receiver does
// not have gets none.
TEST_F(ReceiverTest, RepliesOncePer50msForEachLaneAndOffWithNoVo) {
    start();
    struct Case {
        std::uint64_t lane;
        double at;
        bool reply;
    };
    const Case cases[] = {
        {1, 10.000, true},  {2, 10.010, true}, {1, 10.049, false}, {2, 10.059, false},
        {1, 10.050, true},  {2, 10.060, true}, {1, 10.060, false}, {1, 10.125, true},
        {8, 10.200, false}, {3, 10.200, true},
    };
    std::uint32_t position = 1;
    for (const Case& c : cases)
        EXPECT_EQ(feed(streamDatagram(position++, 48000, c.lane, {0.1f}), c.at), c.reply)
            << c.lane << " at " << c.at;
    // A flood on lane 3, a datagram a millisecond: 20 replies a second for
    // it, and lane 1 keeps its own.
    int flooded = 0, clean = 0;
    for (int ms = 0; ms < 1000; ++ms) {
        const double at = 11.0 + ms / 1000.0;
        flooded += feed(streamDatagram(position++, 48000, 3, {0.1f}), at) ? 1 : 0;
        if (ms % 5 == 0)
            clean += feed(streamDatagram(position++, 48000, 1, {0.1f}), at + 0.0001) ? 1 : 0;
    }
    EXPECT_EQ(flooded, 20);
    EXPECT_NEAR(clean, 20, 1) << "a rounded arrival time may miss one by a datagram";
    // A header-only datagram never gets one, even when one is due, and
    // neither does one that no singer took.
    EXPECT_FALSE(feed(streamDatagram(position, 48000, 1, {}), 20.0));
    taken = false;
    EXPECT_FALSE(feed(streamDatagram(position, 48000, 1, {0.1f}), 20.0));
    taken = true;
    EXPECT_TRUE(feed(streamDatagram(position, 48000, 1, {0.1f}), 20.0));

    start({.lowLatencyWifi = false});
    for (int i = 0; i < 10; ++i)
        EXPECT_FALSE(
            feed(streamDatagram(static_cast<std::uint32_t>(i), 48000, 1, {0.1f}), 1.0 + i));
}

// The inbox's road: each peer is told once which singer took its datagrams
// (the slot in its reply or notice), and told again after it was turned
// away, even by the same singer.
TEST(ReceiverInboxTest, TellsEachPeerItsSingerOnceAndAgainAfterATurningAway) {
    DatagramInbox inbox;
    std::map<std::uint64_t, int> lanes; // what the route answers, by phone id
    Receiver receiver({.inbox = &inbox}, [&](const StreamDatagram& d, double, const sockaddr*,
                                             socklen_t) { return lanes[d.header.phoneId]; });
    sockaddr_in6 from{};
    from.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:192.0.2.7", &from.sin6_addr);
    // Peer 10 sends phone 0xa's datagrams, peer 11 phone 0xb's; the first
    // takes no replies (an Opus page), the second does.
    const auto send = [&](std::uint64_t peer, double at) {
        const auto d = streamDatagram(0, 48000, peer == 10 ? 0xa : 0xb, {0.1f});
        inbox.push(peer, d.data(), d.size(), reinterpret_cast<const sockaddr*>(&from), sizeof from,
                   at, peer == 11);
        receiver.drainInbox();
    };
    const auto told = [&] {
        std::vector<std::string> out;
        DatagramInbox::Reply r;
        while (inbox.popReply(r))
            out.push_back(std::to_string(r.peer) +
                          (r.refused ? " refused"
                           : r.taken ? " taken"
                                     : " reply") +
                          " " + std::to_string(r.singer));
        return out;
    };
    lanes[0xa] = 2;
    lanes[0xb] = 4;
    send(10, 1.0);
    send(10, 1.1);
    send(11, 1.0);
    send(11, 1.01); // within the reply interval: no reply, and told already
    EXPECT_EQ(told(), (std::vector<std::string>{"10 taken 2", "11 reply 4"}));

    lanes[0xa] = Receiver::turnedAway;
    send(10, 2.0);
    lanes[0xa] = 2;
    send(10, 3.0);
    send(10, 3.1);
    EXPECT_EQ(told(), (std::vector<std::string>{"10 refused -1", "10 taken 2"}));
}

} // namespace
