// Binding phones to singers and the road of their samples, driven through the
// receiver's datagram handling without a socket.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <vector>

#include "app/LiveContext.h"
#include "app/PhoneRouter.h"
#include "net/Receiver.h"
#include "settings/Settings.h"
#include "support/LiveRig.h"
#include "support/NetNamespace.h"
#include "support/Process.h"

namespace {

using testsupport::streamDatagram;

class PhoneRouterTest : public ::testing::Test {
  protected:
    // Each case starts with a settings store of its own, empty.
    void SetUp() override {
        Settings::setDatabasePath(config.file("settings.sqlite3"));
        record = std::tmpfile();
    }
    void TearDown() override { std::fclose(record); }

    void start(RunSettings run = {}) {
        ctx = std::make_unique<LiveContext>(run, record);
        router =
            std::make_unique<PhoneRouter>(*ctx, [this](Singer& s) { posted.push_back(s.slot); });
        receiver = std::make_unique<Receiver>(
            Receiver::Setup{.port = run.port,
                            .sampleRate = run.sampleRate,
                            .lowLatencyWifi = run.lowLatencyWifi},
            [this](const StreamDatagram& d, double at, const sockaddr* from, socklen_t length) {
                return router->route(d, at, from, length);
            });
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(40000);
        inet_pton(AF_INET6, "::ffff:192.0.2.7", &address.sin6_addr);
    }

    // Handles one datagram; returns whether a reply is due. Captures what
    // the receiver prints into `printed`.
    bool feed(const std::vector<unsigned char>& d, double at = 1.0) {
        // The datagram goes through an aligned buffer, like the receive buffer.
        std::vector<float> aligned((d.size() + 3) / 4 + 1);
        std::memcpy(aligned.data(), d.data(), d.size());
        testing::internal::CaptureStdout();
        const bool reply = receiver->handle(
            reinterpret_cast<const unsigned char*>(aligned.data()), static_cast<long>(d.size()), at,
            reinterpret_cast<const sockaddr*>(&address), sizeof address);
        printed += testing::internal::GetCapturedStdout();
        return reply;
    }

    std::string recorded() {
        std::fflush(record);
        std::rewind(record);
        std::string bytes;
        int c;
        while ((c = std::fgetc(record)) != EOF)
            bytes.push_back(static_cast<char>(c));
        return bytes;
    }

    Singer& slot(std::size_t s) { return *ctx->singers[s]; }

    testsupport::TempDir config;
    std::FILE* record = nullptr;
    std::unique_ptr<LiveContext> ctx;
    std::unique_ptr<PhoneRouter> router;
    std::unique_ptr<Receiver> receiver;
    sockaddr_in6 address{};
    std::vector<std::int64_t> posted;
    std::string printed;
};

const std::string defaultsTail =
    ": volume 6.0 dB, auto-level 0.6, filter on -50.0 dB, reverb 20.0\n";

TEST_F(PhoneRouterTest, DatagramLengths) {
    start();
    std::vector<unsigned char> d = streamDatagram(0, 48000, 0x51, {});
    std::vector<unsigned char> short15(d.begin(), d.begin() + 15);
    EXPECT_FALSE(feed(short15));
    EXPECT_EQ(slot(0).id.load(), 0u);
    EXPECT_EQ(printed, "");

    // Header only: binds and prints, writes nothing, no reply.
    EXPECT_FALSE(feed(d));
    EXPECT_EQ(slot(0).id.load(), 0x51u);
    EXPECT_EQ(printed, "phone 51 \u2192 slot 0 from ::ffff:192.0.2.7" + defaultsTail);
    EXPECT_EQ(slot(0).host(), "::ffff:192.0.2.7");
    EXPECT_EQ(slot(0).jb.packets.load(), 0);
    EXPECT_EQ(posted, std::vector<std::int64_t>{0});

    // 20 bytes: one sample, and the first reply of the run.
    EXPECT_TRUE(feed(streamDatagram(0, 48000, 0x51, {0.5f}), 2.0));
    EXPECT_EQ(slot(0).jb.packets.load(), 1);
    EXPECT_EQ(slot(0).jb.packetFrames.load(), 1);
    EXPECT_EQ(slot(0).jb.writeHead.load(), 1);

    // 23 bytes: still one sample, and only its four bytes recorded.
    EXPECT_FALSE(feed(streamDatagram(1, 48000, 0x51, {0.25f}, 3), 2.01));
    EXPECT_EQ(slot(0).jb.packets.load(), 2);
    EXPECT_EQ(slot(0).jb.packetFrames.load(), 1);
    EXPECT_EQ(slot(0).jb.writeHead.load(), 2);

    const std::vector<unsigned char> a = streamDatagram(0, 48000, 0x51, {0.5f});
    const std::vector<unsigned char> b = streamDatagram(1, 48000, 0x51, {0.25f}, 3);
    const std::string expected =
        std::string(a.begin() + 16, a.end()) + std::string(b.begin() + 16, b.begin() + 20);
    EXPECT_EQ(recorded(), expected);
    EXPECT_EQ(printed.find("phone", 10), std::string::npos) << "bound only once";
}

// The host text of a link-local IPv6 phone ends in the interface name,
// which may hold any bytes: ill-formed UTF-8 in it becomes U+FFFD, one per
// stray byte or broken sequence, and well-formed characters stay.
TEST_F(PhoneRouterTest, HostTextIsValidUtf8) {
    std::string why;
    if (!testsupport::enterPrivateNetwork(why))
        GTEST_SKIP() << why;
    struct Case {
        std::string interface;
        std::string shown;
    };
    const Case cases[] = {
        {"ph\xffx", "ph\uFFFDx"},
        {"a\u2192\xe2\x86\xc0", "a\u2192\uFFFD\uFFFD"}, // cut-off arrow, then a stray lead
        {"\xf4\x90\x80z", "\uFFFD\uFFFD\uFFFDz"},       // beyond U+10FFFF
    };
    // One veth pair carries the first two names; the third is a pair of its own.
    for (const auto& [a, b] : {std::pair{cases[0].interface, cases[1].interface},
                               std::pair{cases[2].interface, std::string("peer0")}}) {
        const auto made = testsupport::run(
            {"/usr/sbin/ip", "link", "add", "name", a, "type", "veth", "peer", "name", b});
        if (made.status != 0)
            GTEST_SKIP() << "cannot add a veth pair: " << made.errors;
    }

    start();
    std::uint64_t id = 1;
    for (const Case& c : cases) {
        address.sin6_scope_id = if_nametoindex(c.interface.c_str());
        ASSERT_NE(address.sin6_scope_id, 0u);
        inet_pton(AF_INET6, "fe80::1", &address.sin6_addr);
        printed.clear();
        feed(streamDatagram(0, 48000, id, {}));
        const std::string host = "fe80::1%" + c.shown;
        EXPECT_EQ(printed, "phone " + std::to_string(id) + " \u2192 slot " +
                               std::to_string(id - 1) + " from " + host + defaultsTail);
        EXPECT_EQ(slot(id - 1).host(), host);
        ++id;
    }
}

TEST_F(PhoneRouterTest, HeaderOnlyFromABoundPhoneRefreshesLastSeenOnly) {
    start();
    feed(streamDatagram(0, 48000, 7, {0.1f, 0.2f}));
    slot(0).lastSeen.store(0);
    const auto generation = slot(0).jb.generation.load();
    EXPECT_FALSE(feed(streamDatagram(2, 48000, 7, {}), 5.0));
    EXPECT_EQ(slot(0).lastSeen.load(), 5000) << "the arrival time in milliseconds";
    EXPECT_EQ(slot(0).jb.packets.load(), 1);
    EXPECT_EQ(slot(0).jb.generation.load(), generation);
}

TEST_F(PhoneRouterTest, WrongRateBindsNothingAndRefreshesNothing) {
    start();
    feed(streamDatagram(0, 44100, 9, {0.1f}));
    feed(streamDatagram(0, 48000, 0, {0.1f}));
    EXPECT_EQ(slot(0).id.load(), 0u);

    // A wrong rate does not refresh a bound phone either.
    feed(streamDatagram(0, 48000, 0xff, {}));
    slot(0).lastSeen.store(5);
    feed(streamDatagram(0, 44100, 0xff, {}));
    EXPECT_EQ(slot(0).lastSeen.load(), 5);
    EXPECT_NE(printed.find("phone ff \u2192 slot 0 from"), std::string::npos) << printed;
}

TEST_F(PhoneRouterTest, SavedSettingsAndGainOverride) {
    const std::uint64_t id = 0xabcdef0123456789ull;
    Settings::save(id, "volume", 9.0f);
    Settings::save(id, "gate", -42.5f);
    Settings::save(id, "level", 0.25f);
    Settings::save(id, "gateOn", 0.0f);
    Settings::save(id, "reverb", 55.0f);
    RunSettings run;
    run.gainDb = 3.0f;
    start(run);
    feed(streamDatagram(0, 48000, id, {}));
    EXPECT_EQ(printed, "phone abcdef0123456789 \u2192 slot 0 from ::ffff:192.0.2.7: volume 3.0 dB, "
                       "auto-level 0.25, filter off -42.5 dB, reverb 55.0\n");
    EXPECT_EQ(slot(0).params.volumeDb.get(), 3.0f);
    EXPECT_EQ(Settings::savedFloat("volume", id), 9.0f);

    // Without --gain the saved volume shows.
    printed.clear();
    start();
    feed(streamDatagram(0, 48000, id, {}));
    EXPECT_NE(printed.find(": volume 9.0 dB, auto-level 0.25, filter off -42.5 dB, reverb 55.0\n"),
              std::string::npos)
        << printed;
}

TEST_F(PhoneRouterTest, SeventhPhoneWaitsForAStaleSinger) {
    start();
    for (std::uint64_t id = 1; id <= 6; ++id)
        feed(streamDatagram(0, 48000, id, {}), 99.0);
    for (std::size_t s = 0; s < 6; ++s)
        EXPECT_EQ(slot(s).id.load(), s + 1);
    printed.clear();
    feed(streamDatagram(0, 48000, 7, {0.5f}), 99.5);
    EXPECT_EQ(printed, "") << "refused without a message";

    // Slot 2 silent for exactly 30 s is not stale yet; for 30.001 s it is.
    slot(2).lastSeen.store(70000);
    feed(streamDatagram(0, 48000, 7, {0.5f}), 100.0);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(slot(2).id.load(), 3u);
    const auto generation = slot(2).jb.generation.load();
    feed(streamDatagram(0, 48000, 7, {0.5f}), 100.001);
    EXPECT_EQ(slot(2).id.load(), 7u);
    EXPECT_EQ(printed, "phone 7 \u2192 slot 2 from ::ffff:192.0.2.7" + defaultsTail);
    EXPECT_EQ(slot(2).jb.generation.load(), generation + 1) << "a new stream after the reset";

    // The displaced phone is unknown now and finds no singer.
    printed.clear();
    feed(streamDatagram(0, 48000, 3, {0.5f}), 100.002);
    EXPECT_EQ(printed, "");
}

TEST_F(PhoneRouterTest, StaleLowerSlotBeatsFreeHigherSlotAndSilentPhoneKeepsItsSinger) {
    start();
    feed(streamDatagram(0, 48000, 1, {0.5f}));
    feed(streamDatagram(0, 48000, 2, {0.5f}));
    // Phone 2 silent for 40 s, nobody took its singer: it goes on there.
    slot(1).lastSeen.store(1000 - 40000);
    printed.clear();
    const auto generation = slot(1).jb.generation.load();
    feed(streamDatagram(1, 48000, 2, {0.5f}));
    EXPECT_EQ(printed, "");
    EXPECT_EQ(slot(1).jb.generation.load(), generation);
    EXPECT_EQ(slot(1).jb.packets.load(), 2);

    // Slot 0 silent for 31 s: a new phone takes it before the free slot 2.
    slot(0).lastSeen.store(1000 - 31000);
    feed(streamDatagram(0, 48000, 3, {}));
    EXPECT_EQ(slot(0).id.load(), 3u);
    EXPECT_EQ(slot(2).id.load(), 0u);
}

TEST_F(PhoneRouterTest, OnlySlotZeroIsRecorded) {
    start();
    feed(streamDatagram(0, 48000, 1, {}));
    feed(streamDatagram(0, 48000, 2, {}));
    std::string expected;
    for (std::uint32_t k = 0; k < 4; ++k) {
        // Slot 0 reordered and duplicated: recorded as it came, whole
        // samples only (k stray bytes follow them).
        const std::uint32_t positions[] = {0, 20, 10, 10};
        const auto a = streamDatagram(positions[k], 48000, 1,
                                      std::vector<float>(10, static_cast<float>(k) + 0.5f), k);
        feed(a);
        expected.append(a.begin() + 16, a.begin() + 16 + 40);
        feed(streamDatagram(positions[k], 48000, 2, std::vector<float>(10, -1.0f)));
    }
    EXPECT_EQ(recorded(), expected);
}

} // namespace
