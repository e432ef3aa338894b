#pragma once

#include <string>
#include <vector>

// The names under which phones on the local network reach this computer:
// its mDNS name (the host name + ".local") and every address of an
// interface that is up, loopback left out. The page's certificate names all
// of them, and the start-up line shows one.
struct WebIdentity {
    std::string localName;              // e.g. "studio.local"
    std::vector<std::string> addresses; // numeric, IPv4 first, in interface order

    // Any thread. The names of this computer now.
    static WebIdentity current();
    // The host of the page's address: the first IPv4 address, else the
    // .local name.
    std::string pageHost() const;
};
