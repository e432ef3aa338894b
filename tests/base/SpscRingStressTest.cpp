// One producer thread and one consumer thread on a small ring, each using
// every way the ring has (single items, bulk spans, slots in place): every
// item arrives once, whole and in order. Runs under ThreadSanitizer too,
// which checks that the slots' hand-over orders their contents.
#include "base/SpscRing.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Item {
    std::uint32_t n = 0;
    std::uint32_t check = 0; // ~n: a torn or stale slot shows
};

Item item(std::uint32_t n) {
    return {n, ~n};
}

TEST(SpscRingStress, EveryItemOnceInOrder) {
    // Not a power of two, and small, so that both sides wrap and meet the
    // full and the empty ring all the time.
    SpscRing<Item> ring(61);
    constexpr std::uint32_t total = 400000;
    std::atomic<bool> produced{false};

    std::thread producer([&] {
        std::vector<Item> batch;
        std::uint32_t next = 0;
        for (std::uint32_t turn = 0; next < total; ++turn) {
            bool took = false;
            switch (turn % 3) {
            case 0:
                took = ring.push(item(next));
                next += took ? 1 : 0;
                break;
            case 1: {
                // Up to 40 at once: often more than is free.
                batch.clear();
                const std::uint32_t n = std::min(total - next, 1 + turn % 40);
                for (std::uint32_t i = 0; i < n; ++i)
                    batch.push_back(item(next + i));
                took = ring.write(batch);
                next += took ? n : 0;
                break;
            }
            default:
                if (Item* slot = ring.claim()) {
                    *slot = item(next++);
                    ring.commit(1);
                    took = true;
                }
            }
            if (!took)
                std::this_thread::yield();
        }
        produced.store(true);
    });

    std::uint32_t expected = 0;
    std::int64_t firstWrong = -1; // where an item was not the one due
    const auto take = [&](const Item& x) {
        if (firstWrong < 0 && (x.n != expected || x.check != ~expected))
            firstWrong = expected;
        ++expected;
    };
    std::vector<Item> out(25);
    // Until the producer is done and the ring empty: a lost item shows as a
    // count short, a doubled one as a count over.
    for (std::uint32_t turn = 0;; ++turn) {
        const bool last = produced.load();
        std::size_t n = 0;
        switch (turn % 3) {
        case 0: {
            Item x;
            if (ring.pop(x)) {
                take(x);
                n = 1;
            }
            break;
        }
        case 1:
            n = ring.read(out);
            for (std::size_t i = 0; i < n; ++i)
                take(out[i]);
            break;
        default: {
            const auto queued = ring.readable();
            for (const Item& x : queued.first)
                take(x);
            for (const Item& x : queued.second)
                take(x);
            n = queued.size();
            ring.release(n);
        }
        }
        if (n == 0) {
            if (last)
                break;
            std::this_thread::yield();
        }
    }
    producer.join();
    EXPECT_EQ(firstWrong, -1);
    EXPECT_EQ(expected, total);
    EXPECT_TRUE(ring.empty());
}

} // namespace
