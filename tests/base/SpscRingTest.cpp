// The ring on one thread: single items and bulk spans in order across the
// ring's end, a full ring that takes nothing, an empty one that gives
// nothing, and the pieces the two sides see.
#include "base/SpscRing.h"

#include <cstdint>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Moves both positions `offset` items on, so that the next write starts
// there.
void advance(SpscRing<int>& ring, std::size_t offset) {
    for (std::size_t i = 0; i < offset; ++i) {
        int x = 0;
        ASSERT_TRUE(ring.push(-1));
        ASSERT_TRUE(ring.pop(x));
    }
}

std::vector<int> counting(std::size_t n, int from) {
    std::vector<int> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}

TEST(SpscRing, SingleItemsWrapAroundInOrder) {
    SpscRing<int> ring(3);
    EXPECT_EQ(ring.capacity(), 3u);
    int x = 0;
    EXPECT_FALSE(ring.pop(x));
    EXPECT_EQ(ring.front(), nullptr);
    int next = 0, expected = 0;
    for (int round = 0; round < 10; ++round) {
        // Full after three, whatever the positions are.
        while (ring.push(next))
            ++next;
        EXPECT_EQ(ring.size(), 3u);
        EXPECT_EQ(ring.claim(), nullptr);
        EXPECT_TRUE(ring.writable().size() == 0);
        // Take one or two, so that the positions drift against the end.
        for (int k = 0; k <= round % 2; ++k) {
            ASSERT_TRUE(ring.pop(x));
            EXPECT_EQ(x, expected++);
        }
    }
    while (ring.pop(x))
        EXPECT_EQ(x, expected++);
    EXPECT_EQ(expected, next);
    EXPECT_TRUE(ring.empty());
}

TEST(SpscRing, BulkSpansAcrossTheEnd) {
    struct Case {
        std::size_t capacity;
        std::size_t offset; // where the write starts, in items ever written
        std::size_t count;  // items written at once
        bool fits;
        std::size_t firstPiece; // of them up to the ring's end
    };
    const Case cases[] = {
        {8, 0, 8, true, 8},  // exactly full from the start
        {8, 0, 9, false, 0}, // one too many: nothing written
        {8, 5, 6, true, 3},  // across the end
        {8, 8, 8, true, 8},  // full again after one round
        {7, 5, 7, true, 2},  // full across the end, not a power of two
        {7, 6, 1, true, 1},  // the last slot alone
        {7, 6, 2, true, 1},  // the last slot and the first
        {7, 13, 3, true, 1}, // past more than one round
        {5, 2, 0, true, 0},  // nothing
        {1, 3, 1, true, 1},  // a ring of one
        {1, 3, 2, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", offset " << c.offset
                                        << ", count " << c.count);
        SpscRing<int> ring(c.capacity);
        advance(ring, c.offset);
        EXPECT_EQ(ring.writable().first.size(), c.capacity - c.offset % c.capacity);
        EXPECT_EQ(ring.writable().size(), c.capacity);
        const std::vector<int> in = counting(c.count, 100);
        EXPECT_EQ(ring.write(in), c.fits);
        if (!c.fits) {
            EXPECT_TRUE(ring.empty());
            continue;
        }
        EXPECT_EQ(ring.size(), c.count);
        EXPECT_EQ(ring.writable().size(), c.capacity - c.count);
        const auto queued = ring.readable();
        EXPECT_EQ(queued.first.size(), c.firstPiece);
        EXPECT_EQ(queued.second.size(), c.count - c.firstPiece);
        std::vector<int> out(c.count + 2, -7);
        EXPECT_EQ(ring.read(out), c.count);
        out.resize(c.count);
        EXPECT_EQ(out, in);
        EXPECT_TRUE(ring.empty());
    }
}

// A write that does not fit leaves what is queued alone; reads take what
// there is, up to their span, in order across the end.
TEST(SpscRing, PartialReadsAndRefusedWrites) {
    SpscRing<int> ring(10);
    advance(ring, 7);
    ASSERT_TRUE(ring.write(counting(6, 0)));
    EXPECT_FALSE(ring.write(counting(5, 6)));
    EXPECT_EQ(ring.size(), 6u);
    ASSERT_TRUE(ring.write(counting(4, 6)));
    EXPECT_FALSE(ring.push(10));

    std::vector<int> got, out(3);
    for (std::size_t n; (n = ring.read(out)) > 0;)
        got.insert(got.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(got, counting(10, 0));
    EXPECT_EQ(ring.read(out), 0u);
}

// In place: the producer fills the slot claim() gives and commits it; the
// consumer reads front() and releases it, or a piece of readable(); clear()
// drops the rest and says how much.
TEST(SpscRing, InPlaceSlotsAndClear) {
    struct Item {
        std::uint64_t n = 0;
        char text[16] = {};
    };
    SpscRing<Item> ring(4);
    for (std::uint64_t n = 0; n < 3; ++n) {
        Item* slot = ring.claim();
        ASSERT_NE(slot, nullptr);
        slot->n = n;
        slot->text[0] = static_cast<char>('a' + n);
        EXPECT_EQ(ring.size(), n); // nothing shows before the commit
        ring.commit(1);
    }
    const Item* first = ring.front();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->n, 0u);
    EXPECT_EQ(first->text[0], 'a');
    ring.release(1);
    EXPECT_EQ(ring.front()->n, 1u);

    EXPECT_EQ(ring.clear(), 2u);
    EXPECT_TRUE(ring.empty());
    EXPECT_EQ(ring.front(), nullptr);
    EXPECT_EQ(ring.clear(), 0u);
    // All four slots are free again, two of them past the end.
    const auto free = ring.writable();
    EXPECT_EQ(free.first.size(), 1u);
    EXPECT_EQ(free.second.size(), 3u);
}

} // namespace
