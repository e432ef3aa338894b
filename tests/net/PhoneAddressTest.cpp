// A sender's address as the phone router and the web server compare it: the
// same host in either family is one address, the port is not part of it,
// an IPv6 scope is, and what is no IP address is not known.

#include "net/PhoneAddress.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/un.h>

namespace {

// Holds one socket address of either family in zeroed storage that fits both. address() points
// into the object itself, so the pointer is good only while this Sender lives; length must match
// the family written into the storage.
struct Sender {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

Sender ipv4(const char* ip, std::uint16_t port) {
    Sender s;
    auto& a = reinterpret_cast<sockaddr_in&>(s.storage);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    s.length = sizeof a;
    return s;
}

// The port goes in network byte order, the scope as the plain number given; with the default 0 the
// address names no scope.
Sender ipv6(const char* ip, std::uint16_t port, std::uint32_t scope = 0) {
    Sender s;
    auto& a = reinterpret_cast<sockaddr_in6&>(s.storage);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_scope_id = scope;
    inet_pton(AF_INET6, ip, &a.sin6_addr);
    s.length = sizeof a;
    return s;
}

TEST(PhoneAddressTest, OneHostIsOneAddressWhateverItsFamilyOrPort) {
    const Sender sender = ipv4("192.0.2.7", 40000);
    const PhoneAddress phone = PhoneAddress::of(sender.address(), sender.length);
    ASSERT_TRUE(phone.known);
    // The IPv4-mapped IPv6 layout: ten zero bytes, two of 0xff, then the four IPv4 bytes.
    const unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7};
    EXPECT_EQ(std::memcmp(phone.bytes.data(), mapped, 16), 0);
    EXPECT_EQ(phone.scope, 0u);

    struct Case {
        const char* what;
        Sender sender;
        bool same;
    };
    const Case cases[] = {
        {"another port", ipv4("192.0.2.7", 40001), true},
        {"the IPv6-mapped form", ipv6("::ffff:192.0.2.7", 50000), true},
        {"another host", ipv4("192.0.2.8", 40000), false},
        {"the same bytes unmapped", ipv6("::c000:207", 40000), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(PhoneAddress::of(c.sender.address(), c.sender.length) == phone, c.same);
    }
}

TEST(PhoneAddressTest, AnIpv6ScopeCountsAndWhatIsNoIpAddressIsNotKnown) {
    // Address and port are equal, so only the scope can tell these two apart.
    const Sender link1 = ipv6("fe80::1", 40000, 1);
    const Sender link2 = ipv6("fe80::1", 40000, 2);
    const PhoneAddress one = PhoneAddress::of(link1.address(), link1.length);
    EXPECT_TRUE(one.known);
    EXPECT_EQ(one.scope, 1u);
    EXPECT_FALSE(one == PhoneAddress::of(link2.address(), link2.length));

    // The length given is not zero, so it is the family that must rule this sender out.
    Sender local;
    local.storage.ss_family = AF_UNIX;
    local.length = sizeof(sockaddr_un);
    struct Case {
        const char* what;
        // Points into a Sender declared outside the table, which is why v4 is a named variable and
        // not a temporary.
        const sockaddr* from;
        socklen_t length;
    };
    const Sender v4 = ipv4("192.0.2.7", 40000);
    const Case cases[] = {
        {"no sender", nullptr, 0},
        {"a local socket", local.address(), local.length},
        {"an IPv4 address cut short", v4.address(), v4.length - 1},
        {"an IPv6 address cut short", link1.address(), link1.length - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(PhoneAddress::of(c.from, c.length), PhoneAddress{});
    }
}

} // namespace
