// Several producers push while the consumer drains, as GStreamer's threads
// and the receiver thread do: every datagram that was taken arrives once,
// whole and in each producer's order. Run under ThreadSanitizer too.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <poll.h>
#include <thread>
#include <vector>

#include "net/DatagramInbox.h"

namespace {

TEST(DatagramInboxStress, ProducersAndOneConsumer) {
    constexpr int producers = 4;
    constexpr std::uint32_t perProducer = 20000;
    // Room for 8 against four producers that push without pausing makes refusals likely, so the
    // checks below have to hold for taken and refused datagrams alike.
    DatagramInbox inbox(8);
    std::atomic<int> done{0};
    // Each producer touches its own element and the sums are read after the joins, so plain
    // integers do without a race.
    std::vector<std::uint64_t> taken(producers, 0);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            unsigned char bytes[64];
            for (std::uint32_t n = 0; n < perProducer; ++n) {
                std::memcpy(bytes, &n, 4);
                // The low byte of n fills the other 60 bytes, so a mix of two datagrams shows: n =
                // 258 must carry 2 throughout.
                std::memset(bytes + 4, static_cast<int>(n & 0xff), sizeof bytes - 4);
                // A refused number is not retried; the producer moves on to the next n.
                if (inbox.push(static_cast<std::uint64_t>(p), bytes, sizeof bytes, nullptr, 0, 0.0))
                    ++taken[static_cast<std::size_t>(p)];
                else
                    std::this_thread::yield();
            }
            done.fetch_add(1);
        });

    std::vector<std::int64_t> last(producers, -1);
    std::vector<std::uint64_t> got(producers, 0);
    bool whole = true, ordered = true;
    auto consume = [&] {
        inbox.drain([&](const DatagramInbox::Entry& e) {
            std::uint32_t n = 0;
            std::memcpy(&n, e.bytes, 4);
            for (long i = 4; i < e.length; ++i)
                whole = whole && e.bytes[i] == static_cast<unsigned char>(n & 0xff);
            const auto p = static_cast<std::size_t>(e.peer);
            // Greater than, not one more, because refused numbers leave gaps; the initial -1 lets
            // n = 0 pass.
            ordered = ordered && static_cast<std::int64_t>(n) > last[p];
            last[p] = n;
            ++got[p];
        });
    };
    while (done.load() < producers) {
        pollfd wait{inbox.datagramFd(), POLLIN, 0};
        poll(&wait, 1, 10);
        consume();
    }
    for (auto& t : threads)
        t.join();
    // Datagrams pushed after the loop's last drain are still queued, and the counts below need
    // them.
    consume();
    EXPECT_TRUE(whole);
    EXPECT_TRUE(ordered);
    for (int p = 0; p < producers; ++p)
        EXPECT_EQ(got[static_cast<std::size_t>(p)], taken[static_cast<std::size_t>(p)]);
    EXPECT_EQ(inbox.droppedDatagrams(),
              producers * perProducer - (taken[0] + taken[1] + taken[2] + taken[3]));
}

} // namespace
