/*
 * Turns a socket address into a plain value that can be compared, or leaves it unknown when the
 * family or length does not fit.
 */
#include "net/PhoneAddress.h"

#include <cstring>
#include <netinet/in.h>

PhoneAddress PhoneAddress::of(const sockaddr* from, socklen_t fromLength) {
    PhoneAddress a;
    if (!from)
        return a;
    if (from->sa_family == AF_INET6 && fromLength >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(from);
        std::memcpy(a.bytes.data(), &in6->sin6_addr, 16);
        a.scope = in6->sin6_scope_id;
        a.known = true;
    } else if (from->sa_family == AF_INET &&
               fromLength >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(from);
        a.bytes[10] = 0xff;
        a.bytes[11] = 0xff;
        // Already in network order: 10, 0, 0, 5 fills bytes 12 to 15 after ten zeros and two 0xff.
        std::memcpy(a.bytes.data() + 12, &in4->sin_addr, 4);
        a.known = true;
    }
    return a;
}
