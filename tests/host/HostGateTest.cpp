// Who may use the host page: the key, the wrong keys counted per address.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/HostGate.h"
#include "host/HostKey.h"

namespace {

using V = HostGate::Verdict;

TEST(HostGate, ATableOfRequests) {
    const std::string key = HostKey::make();
    std::string almost = key;
    almost.back() = almost.back() == 'A' ? 'B' : 'A';
    struct Step {
        const char* what;
        std::string address;
        std::optional<std::string> sent; // none: no header
        std::int64_t atMs;
        V verdict;
    };
    const std::vector<Step> steps = {
        {"the key", "10.0.0.1", key, 0, V::allowed},
        {"no key", "10.0.0.2", std::nullopt, 0, V::forbidden},
        {"an empty key", "10.0.0.2", "", 1, V::forbidden},
        {"the key but its last character", "10.0.0.2", almost, 2, V::forbidden},
        {"the key with more after it", "10.0.0.2", key + "x", 3, V::forbidden},
        {"its first half", "10.0.0.2", key.substr(0, 16), 4, V::forbidden},
        {"the key after wrong ones", "10.0.0.2", key, 5, V::allowed},
    };
    HostGate gate(key);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(gate.check(s.address, s.sent ? s.sent->c_str() : nullptr, s.atMs), s.verdict);
    }
}

TEST(HostGate, TenWrongKeysInAMinuteShutTheAddressForAMinute) {
    const std::string key = HostKey::make();
    HostGate gate(key);
    for (int i = 0; i < HostGate::maxWrong; ++i)
        EXPECT_EQ(gate.check("a", "wrong", 1000 + i * 5000), V::forbidden) << i;
    // The eleventh, and even the right key, from that address: too many.
    EXPECT_EQ(gate.check("a", "wrong", 47000), V::tooMany);
    EXPECT_EQ(gate.check("a", key.c_str(), 47001), V::tooMany);
    // Another address is not concerned.
    EXPECT_EQ(gate.check("b", key.c_str(), 47002), V::allowed);
    // A minute after the tenth: open again, its count anew.
    const std::int64_t tenth = 1000 + 9 * 5000;
    EXPECT_EQ(gate.check("a", key.c_str(), tenth + HostGate::blockMs), V::allowed);
    EXPECT_EQ(gate.check("a", "wrong", tenth + HostGate::blockMs + 1), V::forbidden);

    // Nine wrong ones a minute never shut it.
    HostGate slow(key);
    for (int minute = 0; minute < 3; ++minute)
        for (int i = 0; i < HostGate::maxWrong - 1; ++i)
            EXPECT_EQ(slow.check("c", nullptr, minute * HostGate::windowMs + i), V::forbidden);
    EXPECT_EQ(slow.check("c", key.c_str(), 3 * HostGate::windowMs), V::allowed);
}

TEST(HostGate, ANewKeyEndsTheOldOnesAccessAndABadKeyLetsNoOneIn) {
    const std::string old = HostKey::make(), fresh = HostKey::make();
    HostGate gate(old);
    const std::uint64_t before = gate.generation();
    gate.setKey(fresh);
    EXPECT_EQ(gate.generation(), before + 1);
    EXPECT_EQ(gate.check("a", old.c_str(), 0), V::forbidden);
    EXPECT_EQ(gate.check("a", fresh.c_str(), 1), V::allowed);
    // No key could be made: nothing, not even an empty header, opens it.
    HostGate none("");
    EXPECT_EQ(none.check("a", "", 0), V::forbidden);
}

TEST(HostGate, RemembersABoundedNumberOfAddresses) {
    HostGate gate(HostKey::make());
    for (std::size_t i = 0; i < HostGate::maxAddresses + 100; ++i)
        gate.check("10.1." + std::to_string(i), "wrong", static_cast<std::int64_t>(i));
    EXPECT_LE(gate.remembered(), HostGate::maxAddresses);
}

} // namespace
