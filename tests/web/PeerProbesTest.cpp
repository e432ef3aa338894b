// A browser phone's data channel carries only its own phone's datagrams:
// another phone's id (or none) is dropped and counted, and keeps the peer
// no more alive than silence would.

#include "web/PeerProbes.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <vector>

#include "net/DatagramInbox.h"
#include "net/StreamDatagram.h"

namespace {

// A header with room for 128 samples of four bytes each after it.
std::vector<unsigned char> datagram(std::uint64_t phoneId, std::uint32_t position) {
    std::vector<unsigned char> bytes(StreamDatagram::headerSize + 4 * 128);
    StreamDatagram::compose({position, StreamDatagram::streamRate, phoneId}, bytes.data());
    return bytes;
}

TEST(PeerProbes, TheChannelTakesOnlyThePeersOwnPhoneId) {
    DatagramInbox inbox;
    PeerProbes::Setup setup;
    setup.inbox = &inbox;
    setup.token = 7;
    auto* from = reinterpret_cast<sockaddr_in*>(&setup.from);
    from->sin_family = AF_INET;
    from->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The length is that of the IPv4 address written through the cast above.
    setup.fromLength = sizeof(sockaddr_in);
    setup.phoneId = 0xa1;
    setup.heardMs = 1000;
    PeerProbes probes(setup);

    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
        bool taken;
    };
    const std::vector<unsigned char> own = datagram(0xa1, 1);
    // The shift binds before the |, so the third id is 0x01000000000000a1. It matches the peer's
    // in the low 56 bits, and a comparison cut to 32 bits would take it. The last two rows sit on
    // either side of the 16 bytes that a header needs.
    const Case cases[] = {
        {"its own id", own, true},
        {"another phone's id", datagram(0xa2, 2), false},
        {"an id that differs in its top byte", datagram(0xa1 | 1ull << 56, 3), false},
        {"too short for an id", std::vector<unsigned char>(own.begin(), own.begin() + 15), false},
        {"its own id, header only", std::vector<unsigned char>(own.begin(), own.begin() + 16),
         true},
    };
    std::uint64_t dropped = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Sets the time back after a row that was taken, so that a dropped one can be seen to
        // leave it at 1000.
        probes.hear(1000);
        // The time here is in seconds: 5.0 shows up as 5000 in heardMs().
        probes.channelMessage(c.bytes.data(), c.bytes.size(), 5.0);
        int entries = 0;
        inbox.drain([&](const DatagramInbox::Entry& e) {
            ++entries;
            EXPECT_EQ(e.peer, 7u);
            EXPECT_EQ(e.length, static_cast<long>(c.bytes.size()));
        });
        EXPECT_EQ(entries, c.taken ? 1 : 0);
        dropped += c.taken ? 0 : 1;
        // The count runs on over the rows and ends at 3, the message too short for an id included.
        EXPECT_EQ(probes.otherIds(), dropped);
        EXPECT_EQ(probes.heardMs(), c.taken ? 5000 : 1000);
    }
}

} // namespace
