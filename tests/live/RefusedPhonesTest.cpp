// The memory of refused phones against a plain model: a list in refusal
// order, cut to the capacity. Random refusals from a universe a few times
// the capacity make every path run (new ids, repeats, forgetting, the hash
// table's runs closing up after a forgotten id).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <list>
#include <map>
#include <random>

#include "live/RefusedPhones.h"

namespace {

TEST(RefusedPhonesTest, ForgetsTheLeastRecentlyRefusedFirstAndKeepsFlags) {
    struct Case {
        std::size_t capacity;
        std::uint64_t universe;
    };
    for (const Case c : {Case{1, 3}, Case{5, 12}, Case{64, 200}, Case{512, 1500}}) {
        SCOPED_TRACE(c.capacity);
        RefusedPhones refused(c.capacity);
        std::list<std::uint64_t> order; // most recent first
        std::map<std::uint64_t, bool> flags;
        std::uint64_t distinct = 0;
        std::mt19937_64 random(c.capacity);
        for (int step = 0; step < 40000; ++step) {
            // Ids spread over the whole 64-bit range, and a few that differ
            // only in their high bits.
            const std::uint64_t n = random() % c.universe;
            const std::uint64_t id = (n % 2 ? n << 40 : n * 0x9e3779b97f4a7c15ull) + 1;
            const auto known = std::find(order.begin(), order.end(), id);
            const bool wasKnown = known != order.end();
            if (wasKnown) {
                order.erase(known);
            } else {
                ++distinct;
                flags[id] = false;
            }
            order.push_front(id);
            if (order.size() > c.capacity) {
                flags.erase(order.back());
                order.pop_back();
            }
            bool& reported = refused.note(id);
            ASSERT_EQ(reported, flags[id]) << "step " << step;
            if (random() % 3 == 0)
                reported = flags[id] = true;
            ASSERT_EQ(refused.distinct(), distinct);
            // Every id of the universe, each noted on a copy: remembered
            // exactly when the model holds it (a forgotten one counts as
            // distinct again), with the model's flag.
            if (step % 997 == 0)
                for (std::uint64_t k = 0; k < c.universe; ++k) {
                    const std::uint64_t other = (k % 2 ? k << 40 : k * 0x9e3779b97f4a7c15ull) + 1;
                    RefusedPhones probe = refused;
                    const bool held = flags.count(other) == 1;
                    ASSERT_EQ(probe.note(other), held && flags[other]) << other;
                    ASSERT_EQ(probe.distinct(), distinct + (held ? 0 : 1)) << other;
                }
        }
    }
}

} // namespace
