/*
 * Runs a table of slot, phone id and optional nickname through the naming function and compares
 * the exact text.
 */
#include "live/SingerPortName.h"

#include <gtest/gtest.h>

namespace {

TEST(SingerPortNameTest, NicknameElseSlotAndPhone) {
    struct Case {
        std::int64_t slot;
        std::uint64_t id;
        std::optional<std::string> nickname;
        const char* name;
    };
    // Slots count from 0 but names from 1, so slot 2 gives "Singer 3"; ids print as unpadded
    // lowercase hex.
    const Case cases[] = {
        {0, 0x70e, std::string("Mia"), "Mia"},
        {2, 0xABCDEF0123456789ull, std::nullopt, "Singer 3 (abcdef0123456789)"},
        {5, 0x1, std::string(""), "Singer 6 (1)"}, // an empty nickname is none
        {1, 0, std::string("Mia"), "Singer 2"},    // nobody bound
    };
    for (const Case& c : cases) {
        EXPECT_EQ(singerPortName(c.slot, c.id, c.nickname), c.name);
    }
}

} // namespace
