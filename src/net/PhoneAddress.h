#pragma once

#include <array>
#include <cstdint>
#include <sys/socket.h>

// The IP address a phone sends from, as its binding belongs to it: IPv4 in
// its IPv6-mapped form, with an IPv6 address's scope; the port is not part
// of it (a phone may send from another port, every request of a page may
// come from another one). The phone router binds a phone id to the address
// of its datagrams, the web server a browser phone's id to the address of
// its live peer.
struct PhoneAddress {
    std::array<unsigned char, 16> bytes{};
    std::uint32_t scope = 0;
    bool known = false; // false: no IPv4 or IPv6 address (all else zero)
    bool operator==(const PhoneAddress&) const = default;

    // Any thread. The address of `from` (null, another family or too short
    // a length: not known).
    static PhoneAddress of(const sockaddr* from, socklen_t fromLength);

    // How long an address keeps its phone id: the same id from another
    // address is turned away while the phone was heard within this long,
    // and taken after that much silence (a phone that moved to another
    // network).
    static constexpr std::int64_t holdMs = 2000;
};
