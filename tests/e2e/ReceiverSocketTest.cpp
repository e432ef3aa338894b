// The receiver thread through the real executable and its UDP socket.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "net/StreamDatagram.h"
#include "settings/Settings.h"
#include "support/LiveRig.h"
#include "support/SavedFloat.h"

namespace {

using testsupport::savedFloat;

using namespace testsupport;
using namespace std::chrono_literals;

class ReceiverSocketTest : public LiveTest {
  protected:
    // Sends a datagram with samples from `peer` (a bound phone) until a
    // reply to it comes back: then every datagram sent before it has been
    // handled. Needs replies on (no --no-vo).
    static void settle(UdpPeer& peer, std::uint64_t id) {
        for (std::uint32_t probe = 0x7f000000; probe < 0x7f000000 + 100; ++probe) {
            peer.send(streamDatagram(probe, 48000, id, {0.0f}));
            const auto reply = peer.nextReply(100ms);
            if (reply.bytes.size() == 4 && reply.bytes[0] == 0x7f)
                return;
        }
        ADD_FAILURE() << "no reply from the receiver";
    }
};

// The clean phone's datagrams in the flood test, 5 ms apart: 5 s.
constexpr int floodRounds = 1000;

const std::string fromLoopback = " from ::ffff:127.0.0.1: ";

// CLOCK_REALTIME in seconds, the clock of the replies' kernel timestamps.
double realtimeSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST_F(ReceiverSocketTest, DatagramCasesAndBindingLines) {
    const std::uint64_t saved = 0x5a5a;
    Settings::save(saved, "volume", 9.0f);
    Settings::save(saved, "gateOn", 0.0f);
    Settings::save(saved, "reverb", 0.0f);
    ASSERT_TRUE(Settings::sync(std::chrono::seconds(10)));
    struct Case {
        std::vector<std::string> args;
        std::uint64_t id;
        std::string line;
    };
    const Case cases[] = {
        {{"--headless"},
         0x51,
         "phone 51 \u2192 slot 0" + fromLoopback +
             "volume 6.0 dB, auto-level 0.6, filter on -50.0 dB, reverb 20.0"},
        {{"--headless"},
         saved,
         "phone 5a5a \u2192 slot 0" + fromLoopback +
             "volume 9.0 dB, auto-level 0.6, filter off -50.0 dB, reverb 0.0"},
        {{"--headless", "--gain", "3"},
         saved,
         "phone 5a5a \u2192 slot 0" + fromLoopback +
             "volume 3.0 dB, auto-level 0.6, filter off -50.0 dB, reverb 0.0"},
    };
    for (const Case& c : cases) {
        auto receiver = rig->startReceiver(c.args);
        UdpPeer phone;
        const auto header = streamDatagram(0x01020304, 48000, c.id, {});
        // 15 bytes: nothing. Phone id 0: nothing.
        phone.send(header.data(), 15);
        phone.send(streamDatagram(0, 48000, 0, {0.5f}));
        // 16 bytes binds without a reply; 20 bytes gets the first reply.
        phone.send(header);
        EXPECT_TRUE(receiver->waitFor(c.line + "\n", 10s)) << receiver->output();
        EXPECT_TRUE(phone.nextReply(200ms).bytes.empty());
        phone.send(streamDatagram(0x01020304, 48000, c.id, {0.5f}));
        const auto reply = phone.nextReply(5s);
        EXPECT_EQ(reply.bytes, (std::vector<unsigned char>{1, 2, 3, 4}));
        // 23 bytes: one sample and three stray bytes, no new binding.
        phone.send(streamDatagram(0x01020305, 48000, c.id, {0.5f}, 3));
        // The rate message, once.
        phone.send(streamDatagram(0, 44100, c.id, {0.5f}));
        phone.send(streamDatagram(0, 16000, 77, {0.5f}));
        settle(phone, c.id);
        EXPECT_EQ(receiver->stop(), 128 + 15);

        const std::string out = receiver->output();
        EXPECT_EQ(linesStartingWith(out, "phone ").size(), 1u) << out;
        EXPECT_EQ(linesStartingWith(out, "ignoring stream at "),
                  std::vector<std::string>{"ignoring stream at 44100 Hz (need 48000)"});
    }
    Settings::setDatabasePath(Settings::databasePath()); // read the file again
    EXPECT_EQ(savedFloat("volume", saved), 9.0f) << "--gain is not saved";
}

// Each phone has a reply budget of its own: one reply per 50 ms at most, to
// the sender of the datagram that was due, and a phone that floods the
// receiver cannot take a clean phone's replies. --no-vo sends none.
TEST_F(ReceiverSocketTest, RepliesOncePer50msForEachPhoneBesideAFlood) {
    for (const bool vo : {true, false}) {
        auto receiver = rig->startReceiver(vo ? std::vector<std::string>{"--headless"}
                                              : std::vector<std::string>{"--headless", "--no-vo"});
        UdpPeer clean, flooder;
        std::map<std::uint32_t, double> sentAt[2]; // position: CLOCK_REALTIME, before sending
        std::vector<UdpPeer::Reply> replies[2];
        std::atomic<bool> flooding{true};
        // The flooder: bursts of 20 datagrams a millisecond, about 20 times
        // what a phone sends.
        std::thread flood([&] {
            std::uint32_t p = 0x40000000;
            while (flooding) {
                for (int i = 0; i < 20; ++i, p += 240) {
                    sentAt[1][p] = realtimeSeconds();
                    flooder.send(streamDatagram(p, 48000, 0xf, std::vector<float>(240)));
                }
                std::this_thread::sleep_for(1ms);
            }
        });
        const auto start = std::chrono::steady_clock::now();
        for (int k = 0; k < floodRounds; ++k) {
            const auto p = static_cast<std::uint32_t>(k * 240);
            sentAt[0][p] = realtimeSeconds();
            clean.send(streamDatagram(p, 48000, 0xa, std::vector<float>(240)));
            for (auto& r : clean.replies(0ms))
                replies[0].push_back(r);
            std::this_thread::sleep_until(start + (k + 1) * 5ms);
        }
        flooding = false;
        flood.join();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (auto& r : clean.replies(200ms))
            replies[0].push_back(r);
        for (auto& r : flooder.replies(0ms))
            replies[1].push_back(r);
        receiver->stop();

        if (!vo) {
            EXPECT_TRUE(replies[0].empty() && replies[1].empty()) << "--no-vo sends no replies";
            continue;
        }
        std::printf("replies in %.1f s: clean phone %zu, flooder %zu\n", seconds, replies[0].size(),
                    replies[1].size());
        RecordProperty("clean_phone_replies", std::to_string(replies[0].size()));
        for (int phone = 0; phone < 2; ++phone) {
            SCOPED_TRACE(phone == 0 ? "clean phone" : "flooder");
            // Each reply echoes a position that its own phone sent.
            std::vector<std::pair<double, std::uint32_t>> got; // arrival here, position
            for (const auto& r : replies[phone]) {
                ASSERT_EQ(r.bytes.size(), StreamDatagram::replySize);
                const std::uint32_t p = StreamDatagram::replyPosition(r.bytes.data());
                ASSERT_TRUE(sentAt[phone].count(p)) << p;
                got.emplace_back(r.at, p);
            }
            ASSERT_FALSE(got.empty());
            // At most one per 50 ms for the phone. The receiver goes by the
            // time it read each datagram, which a loaded machine can delay,
            // so the gap is bounded with what is known of that time: the
            // datagram was read after it was sent, and before its reply
            // arrived here. So a reply comes at least 50 ms after the
            // datagram that got the phone's reply before it was sent (less
            // 2 us of timestamp resolution).
            std::sort(got.begin(), got.end());
            for (std::size_t i = 1; i < got.size(); ++i)
                EXPECT_GE(got[i].first - sentAt[phone][got[i - 1].second], 0.05 - 2e-6) << i;
            const double span = got.back().first - sentAt[phone].begin()->second;
            EXPECT_LE(static_cast<double>(got.size()), span / 0.05 + 1) << got.size();
        }
        // The clean phone gets most of its 20 a second whatever the flood
        // does (with one budget for all phones it got about a third).
        EXPECT_GE(static_cast<double>(replies[0].size()), 0.8 * seconds / 0.05)
            << replies[0].size();
    }
}

TEST_F(ReceiverSocketTest, RecordHoldsExactlyTheSlotZeroPayloads) {
    const std::string path = rig->home.file("slot0.f32");
    auto receiver = rig->startReceiver({"--headless", "--record", path});
    UdpPeer a, b;
    std::string expected;
    std::uint32_t position = 0;
    for (int k = 0; k < 60; ++k) {
        const std::size_t n = static_cast<std::size_t>(k % 7) * 40;
        std::vector<float> samples(n);
        for (std::size_t i = 0; i < n; ++i)
            samples[i] = static_cast<float>(k) + static_cast<float>(i) / 1000.0f;
        // Reordered and duplicated datagrams are recorded as they came.
        const std::uint32_t p = k % 10 == 3 ? position - 40 : position;
        // 1 to 3 stray bytes after the samples are not recorded: the file
        // stays whole samples, every one of them sent.
        const auto d = streamDatagram(p, 48000, 0xa, samples, static_cast<std::size_t>(k % 4));
        a.send(d);
        expected.append(d.begin() + 16, d.begin() + 16 + static_cast<long>(4 * n));
        b.send(streamDatagram(position, 48000, 0xb, std::vector<float>(60, -0.5f)));
        position += static_cast<std::uint32_t>(n);
    }
    settle(b, 0xb);
    EXPECT_EQ(receiver->stop(), 128 + 15);
    std::ifstream in(path, std::ios::binary);
    const std::string recorded((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    EXPECT_EQ(recorded.size(), expected.size());
    EXPECT_EQ(recorded.size() % 4, 0u);
    EXPECT_TRUE(recorded == expected);
}

// The port is the receiver's alone: neither a second receiver nor any other
// socket (even one that asks to share the address) can bind it.
TEST_F(ReceiverSocketTest, NoOneElseCanBindThePort) {
    auto receiver = rig->startReceiver({"--headless"});
    for (const int reuse : {0, 1}) {
        SCOPED_TRACE(reuse);
        const int fd = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
        ASSERT_GE(fd, 0);
        const int off = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(50505);
        errno = 0;
        EXPECT_NE(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(errno, EADDRINUSE);
        close(fd);
    }
    auto second = rig->startReceiver({"--headless"}, false);
    EXPECT_EQ(second->wait(30s), 1);
    EXPECT_EQ(linesStartingWith(second->output(), "bind :"),
              std::vector<std::string>{"bind :50505 failed: Address already in use"})
        << second->output();
    // The first one still has its phones.
    UdpPeer phone;
    phone.send(streamDatagram(0, 48000, 0x77, {0.5f}));
    EXPECT_TRUE(receiver->waitFor("phone 77 \u2192 slot 0", 10s)) << receiver->output();
}

TEST_F(ReceiverSocketTest, SeventhPhoneTakesTheSingerSilentFor30s) {
    auto receiver = rig->startReceiver({"--headless"});
    std::vector<std::unique_ptr<UdpPeer>> phones;
    for (int i = 0; i < 7; ++i)
        phones.push_back(std::make_unique<UdpPeer>());
    auto keepAlive = [&](int i) { phones[i]->send(streamDatagram(0, 48000, 0x100 + i, {})); };
    for (int i = 0; i < 6; ++i)
        keepAlive(i);
    ASSERT_TRUE(receiver->waitFor("phone 105 \u2192 slot 5", 10s)) << receiver->output();
    const auto silentSince = std::chrono::steady_clock::now();
    // Refused while all six are fresh, with one line however often it
    // tries; the rate message shows that its datagrams have been handled.
    const std::string refusal = "no free singer for phone 106 from ::ffff:127.0.0.1";
    keepAlive(6);
    ASSERT_TRUE(receiver->waitFor(refusal + "\n", 10s)) << receiver->output();
    keepAlive(6);
    phones[6]->send(streamDatagram(0, 22050, 0x106, {}));
    ASSERT_TRUE(receiver->waitFor("ignoring stream at 22050 Hz", 10s));
    EXPECT_EQ(receiver->output().find("phone 106 \u2192"), std::string::npos);

    // Slot 2 (phone 0x102) goes silent; the others stay fresh.
    const auto deadline = silentSince + 45s;
    bool bound = false;
    while (!bound && std::chrono::steady_clock::now() < deadline) {
        for (int i : {0, 1, 3, 4, 5})
            keepAlive(i);
        keepAlive(6);
        bound = receiver->waitFor("phone 106 \u2192 slot 2", 1s);
    }
    ASSERT_TRUE(bound) << receiver->output();
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - silentSince).count(),
              29.9);
    EXPECT_EQ(linesStartingWith(receiver->output(), "phone ").size(), 7u);
    EXPECT_EQ(linesStartingWith(receiver->output(), "no free singer"),
              std::vector<std::string>{refusal});
}

} // namespace
