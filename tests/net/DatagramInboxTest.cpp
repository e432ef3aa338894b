/*
 * Drives an inbox from a single thread, so that every push, refusal and wake-up has one
 * predictable outcome. Datagrams go in with push and come out through drain's callback; replies go
 * in with pushReply and come out one by one through popReply. Each direction has its own
 * descriptor to poll and its own count of drops.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <thread>
#include <vector>

#include "net/DatagramInbox.h"

namespace {

// The zero timeout makes poll return at once, and polling consumes nothing, so a check leaves the
// wake-up in place.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

sockaddr_in address(std::uint32_t ip) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons(1234);
    return a;
}

TEST(DatagramInbox, CarriesDatagramsInOrderWithTheirSenderAndWakesTheReceiver) {
    DatagramInbox inbox(4);
    EXPECT_FALSE(readable(inbox.datagramFd()));
    const sockaddr_in from = address(0x7f000001);
    for (unsigned char n = 1; n <= 3; ++n) {
        // Length, content and arrival time all derive from n, so the callback can check an entry
        // by its peer alone: peer 2 brings 18 bytes of value 2 at 1.0 s.
        const std::vector<unsigned char> bytes(16 + n, n);
        ASSERT_TRUE(inbox.push(n, bytes.data(), bytes.size(),
                               reinterpret_cast<const sockaddr*>(&from), sizeof from, n * 0.5));
    }
    EXPECT_TRUE(readable(inbox.datagramFd()));
    std::vector<std::uint64_t> peers;
    inbox.drain([&](const DatagramInbox::Entry& e) {
        peers.push_back(e.peer);
        EXPECT_EQ(e.length, static_cast<long>(16 + e.peer));
        EXPECT_EQ(e.bytes[0], e.peer);
        EXPECT_EQ(e.arrivalSeconds, static_cast<double>(e.peer) * 0.5);
        EXPECT_EQ(e.fromLength, static_cast<socklen_t>(sizeof from));
        EXPECT_EQ(reinterpret_cast<const sockaddr_in&>(e.from).sin_addr.s_addr,
                  from.sin_addr.s_addr);
    });
    EXPECT_EQ(peers, (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_FALSE(readable(inbox.datagramFd()));
    int more = 0;
    inbox.drain([&](const DatagramInbox::Entry&) { ++more; });
    EXPECT_EQ(more, 0);
}

TEST(DatagramInbox, DropsAndCountsWhatDoesNotFit) {
    DatagramInbox inbox(2);
    const unsigned char bytes[20] = {};
    EXPECT_TRUE(inbox.push(1, bytes, sizeof bytes, nullptr, 0, 0.0));
    EXPECT_TRUE(inbox.push(2, bytes, sizeof bytes, nullptr, 0, 0.0));
    EXPECT_FALSE(inbox.push(3, bytes, sizeof bytes, nullptr, 0, 0.0)); // full
    std::vector<unsigned char> huge(StreamDatagram::maxSize + 1);
    // Empties the inbox first, so that the next refusal comes from the length and not from a full
    // queue.
    inbox.drain([](const DatagramInbox::Entry&) {});
    EXPECT_FALSE(inbox.push(4, huge.data(), huge.size(), nullptr, 0, 0.0)); // longer than UDP's
    // Exactly maxSize still fits; the limit is inclusive.
    EXPECT_TRUE(inbox.push(5, huge.data(), StreamDatagram::maxSize, nullptr, 0, 0.0));
    EXPECT_EQ(inbox.droppedDatagrams(), 2u);

    const unsigned char reply[4] = {1, 2, 3, 4};
    // Datagram 5 is still queued, yet two replies fit: the directions do not share their room.
    EXPECT_TRUE(inbox.pushReply(7, reply));
    EXPECT_TRUE(inbox.pushReply(8, reply));
    EXPECT_FALSE(inbox.pushReply(9, reply));
    EXPECT_EQ(inbox.droppedReplies(), 1u);
    EXPECT_TRUE(readable(inbox.replyFd()));
    // Cleared before popping, so that a wake-up for a reply pushed in between would not be wiped
    // out.
    inbox.clearReplyFd();
    DatagramInbox::Reply r;
    ASSERT_TRUE(inbox.popReply(r));
    EXPECT_EQ(r.peer, 7u);
    EXPECT_EQ(r.bytes[3], 4);
    ASSERT_TRUE(inbox.popReply(r));
    EXPECT_EQ(r.peer, 8u);
    EXPECT_FALSE(inbox.popReply(r));
    EXPECT_FALSE(readable(inbox.replyFd()));
}

} // namespace
