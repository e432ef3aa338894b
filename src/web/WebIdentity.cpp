/*
 * Collects the names under which this computer can be reached at the moment of the call. current
 * shortens the host name to its first label, then walks the system's interface list, filters the
 * addresses and gathers them by family, IPv4 ahead of IPv6. pageHost works only on the collected
 * fields and asks the system nothing. Nothing is cached, so a change of network shows in the next
 * call to current.
 */
#include "web/WebIdentity.h"

#include <algorithm>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

namespace {

// The address must be AF_INET or AF_INET6, since whatever is not IPv4 is read as IPv6; the
// caller's condition tests the family first for that reason.
bool loopback(const sockaddr* a) {
    if (a->sa_family == AF_INET) {
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(a);
        return (ntohl(in4->sin_addr.s_addr) >> 24) == 127;
    }
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) || IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr);
}

} // namespace

WebIdentity WebIdentity::current() {
    WebIdentity id;
    char host[256] = {};
    // One byte less than the buffer is offered, so the last zero stays as terminator even when the
    // name is cut off.
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
        std::snprintf(host, sizeof host, "localhost");
    // Only the first label: "studio.lan" is "studio.local" to mDNS.
    std::string name = host;
    // Without a dot, find returns npos and substr keeps the whole name.
    name = name.substr(0, name.find('.'));
    id.localName = name + ".local";

    std::vector<std::string> v4, v6;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (const ifaddrs* i = list; i; i = i->ifa_next) {
            const sockaddr* a = i->ifa_addr;
            if (!a || (a->sa_family != AF_INET && a->sa_family != AF_INET6) ||
                !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK) || loopback(a))
                continue;
            // Link-local IPv6 addresses need a scope that no URL or
            // certificate carries.
            if (a->sa_family == AF_INET6 &&
                IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr))
                continue;
            char text[NI_MAXHOST] = {};
            const socklen_t length =
                a->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            // NI_NUMERICHOST makes this a mere conversion to text, with no DNS query that could
            // block. An address that cannot be converted is skipped and the others are kept.
            if (getnameinfo(a, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
                continue;
            auto& into = a->sa_family == AF_INET ? v4 : v6;
            // An address carried by two interfaces is listed once, so the certificate does not
            // name it twice.
            if (std::find(into.begin(), into.end(), text) == into.end())
                into.emplace_back(text);
        }
        freeifaddrs(list);
    }
    id.addresses = v4;
    id.addresses.insert(id.addresses.end(), v6.begin(), v6.end());
    return id;
}

std::string WebIdentity::pageHost() const {
    // The text of an IPv6 address always contains a colon and that of an IPv4 address never does,
    // so the colon is enough to tell them apart.
    for (const std::string& a : addresses)
        if (a.find(':') == std::string::npos)
            return a;
    return localName;
}
