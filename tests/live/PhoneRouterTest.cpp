// Binding phones to singers and the road of their samples, driven through the
// receiver's datagram handling without a socket.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <net/if.h>
#include <netinet/in.h>
#include <set>
#include <sqlite3.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "live/LiveContext.h"
#include "live/PhoneRouter.h"
#include "net/Receiver.h"
#include "recording/RecordFile.h"
#include "settings/Settings.h"
#include "support/LiveRig.h"
#include "support/NetNamespace.h"
#include "support/Process.h"
#include "support/SavedFloat.h"
#include "support/WalIndexLock.h"

namespace {

using testsupport::savedFloat;

using testsupport::streamDatagram;

class PhoneRouterTest : public ::testing::Test {
  protected:
    // Each case starts with a settings store of its own, empty.
    void SetUp() override {
        Settings::setDatabasePath(config.file("settings.sqlite3"));
        record = RecordFile::open(config.file("record.f32"));
        ASSERT_TRUE(record);
        record->start();
    }

    void start(RunSettings run = {}) {
        ctx = std::make_unique<LiveContext>(run, record.get());
        router = std::make_unique<PhoneRouter>(
            *ctx,
            [this](std::function<void()> task, std::chrono::milliseconds delay) {
                posted.push_back({std::move(task), delay});
            },
            [this](const PhoneRouter::Refusal& r) { refusals.push_back(r); });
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

    // Runs the tasks posted for the main thread so far, in order (delayed
    // ones too), capturing what they print.
    void runPosted() {
        testing::internal::CaptureStdout();
        while (!posted.empty()) {
            Posted p = std::move(posted.front());
            posted.erase(posted.begin());
            p.task();
        }
        printed += testing::internal::GetCapturedStdout();
    }

    // The datagrams' source from here on: an IP address (IPv4 in its mapped
    // form) and a port.
    void from(const char* ip, int port = 40000) {
        inet_pton(AF_INET6, ip, &address.sin6_addr);
        address.sin6_port = htons(static_cast<std::uint16_t>(port));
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

    // What reached the record file, once its writer has drained the ring.
    std::string recorded() {
        EXPECT_TRUE(record->finish(std::chrono::seconds(10)));
        std::ifstream in(config.file("record.f32"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    Singer& slot(std::size_t s) { return *ctx->singers[s]; }

    testsupport::TempDir config;
    std::unique_ptr<RecordFile> record;
    std::unique_ptr<LiveContext> ctx;
    std::unique_ptr<PhoneRouter> router;
    std::unique_ptr<Receiver> receiver;
    sockaddr_in6 address{};
    struct Posted {
        std::function<void()> task;
        std::chrono::milliseconds delay;
    };
    std::vector<Posted> posted;
    std::vector<PhoneRouter::Refusal> refusals;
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
    // The reverb update, for the main thread.
    ASSERT_EQ(posted.size(), 1u);
    slot(0).params.reverb.set(33.0f);
    runPosted();
    EXPECT_EQ(slot(0).reverb.mix(), 33.0f);

    // 20 bytes: one sample, and the first reply of the run.
    EXPECT_TRUE(feed(streamDatagram(0, 48000, 0x51, {0.5f}), 2.0));
    EXPECT_EQ(slot(0).jb.packets.load(), 1);
    EXPECT_EQ(slot(0).jb.packetFrames.load(), 1);
    EXPECT_EQ(slot(0).jb.writePosition(), 1);

    // 23 bytes: still one sample, and only its four bytes recorded.
    EXPECT_FALSE(feed(streamDatagram(1, 48000, 0x51, {0.25f}, 3), 2.01));
    EXPECT_EQ(slot(0).jb.packets.load(), 2);
    EXPECT_EQ(slot(0).jb.packetFrames.load(), 1);
    EXPECT_EQ(slot(0).jb.writePosition(), 2);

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
    const auto generation = slot(0).jb.generation();
    EXPECT_FALSE(feed(streamDatagram(2, 48000, 7, {}), 5.0));
    EXPECT_EQ(slot(0).lastSeen.load(), 5000) << "the arrival time in milliseconds";
    EXPECT_EQ(slot(0).jb.packets.load(), 1);
    EXPECT_EQ(slot(0).jb.generation(), generation);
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
    ASSERT_TRUE(Settings::sync(std::chrono::seconds(10))); // the store's thread is idle again
    RunSettings run;
    run.gainDb = 3.0f;
    start(run);
    feed(streamDatagram(0, 48000, id, {}));
    EXPECT_EQ(printed, "phone abcdef0123456789 \u2192 slot 0 from ::ffff:192.0.2.7: volume 3.0 dB, "
                       "auto-level 0.25, filter off -42.5 dB, reverb 55.0\n");
    EXPECT_EQ(slot(0).params.volumeDb.get(), 3.0f);
    EXPECT_EQ(savedFloat("volume", id), 9.0f);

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
    EXPECT_EQ(printed, "no free singer for phone 7 from ::ffff:192.0.2.7\n");

    // Slot 2 silent for exactly 30 s is not stale yet; for 30.001 s it is.
    slot(2).lastSeen.store(70000);
    printed.clear();
    feed(streamDatagram(0, 48000, 7, {0.5f}), 100.0);
    EXPECT_EQ(printed, "") << "one refusal line per phone";
    EXPECT_EQ(slot(2).id.load(), 3u);
    const auto generation = slot(2).jb.generation();
    feed(streamDatagram(0, 48000, 7, {0.5f}), 100.001);
    EXPECT_EQ(slot(2).id.load(), 7u);
    EXPECT_EQ(printed, "phone 7 \u2192 slot 2 from ::ffff:192.0.2.7" + defaultsTail);
    EXPECT_EQ(slot(2).jb.generation(), generation + 1) << "a new stream after the reset";

    // The displaced phone is unknown now and finds no singer.
    printed.clear();
    feed(streamDatagram(0, 48000, 3, {0.5f}), 101.0);
    EXPECT_EQ(printed, "no free singer for phone 3 from ::ffff:192.0.2.7\n");
    EXPECT_EQ(slot(2).id.load(), 7u);
}

// A singer freed from the host page is stale at once, however often its
// phone sings: the next phone that looks for a singer takes it, and the
// freed phone sings on in it until then. A release meant for a phone that
// no longer holds the singer frees nothing.
TEST_F(PhoneRouterTest, AFreedSingerIsTakenByTheNextPhoneAtOnce) {
    start();
    for (std::uint64_t id = 1; id <= 6; ++id)
        feed(streamDatagram(0, 48000, id, {}), 99.0);
    feed(streamDatagram(0, 48000, 7, {0.5f}), 99.1);
    ASSERT_EQ(refusals.size(), 1u);

    PhoneRouter::release(*ctx, 2, 4); // not slot 2's phone: nothing
    PhoneRouter::release(*ctx, 2, 3);
    EXPECT_EQ(ctx->freed[2].load(), 3u);
    // The freed phone sings on in its singer meanwhile.
    feed(streamDatagram(480, 48000, 3, {0.5f}), 99.2);
    EXPECT_EQ(slot(2).id.load(), 3u);
    printed.clear();
    feed(streamDatagram(0, 48000, 7, {0.5f}), 99.3);
    EXPECT_EQ(slot(2).id.load(), 7u);
    EXPECT_EQ(printed, "phone 7 \u2192 slot 2 from ::ffff:192.0.2.7" + defaultsTail);
    EXPECT_EQ(ctx->freed[2].load(), 0u) << "the release ends with the binding";
    // The freed phone is a stranger now; no other singer is free.
    feed(streamDatagram(960, 48000, 3, {0.5f}), 100.5); // a refusal line a second
    EXPECT_EQ(slot(2).id.load(), 7u);
    EXPECT_EQ(refusals.size(), 2u);
    EXPECT_EQ(refusals.back().phoneId, 3u);

    // Slot 2 bound anew by the time a release for its earlier phone comes:
    // nothing is freed.
    PhoneRouter::release(*ctx, 2, 3);
    EXPECT_EQ(ctx->freed[2].load(), 0u);
    feed(streamDatagram(0, 48000, 8, {0.5f}), 100.6);
    EXPECT_EQ(slot(2).id.load(), 7u);
}

// A binding belongs to its phone's IP address: the same id from another
// address is dropped (no samples, no reply, no lastSeen) while the bound
// address has been heard within 2 s; after that the new address takes the
// singer over (the phone changed networks) with a new binding line, and the
// old address is the stranger. Another port of the bound address is the
// same phone, and its reply goes to that port.
TEST_F(PhoneRouterTest, BindingBelongsToTheSendersAddress) {
    start();
    from("::ffff:192.0.2.7", 40000);
    ASSERT_TRUE(feed(streamDatagram(0, 48000, 0x51, {0.5f}), 10.0));
    ASSERT_EQ(slot(0).id.load(), 0x51u);
    const std::int64_t generation = slot(0).jb.generation();
    printed.clear();

    struct Step {
        const char* ip;
        int port;
        double at;
        bool taken; // the datagram reached the jitter buffer
        bool reply; // a reply is due to its sender
        const char* line;
    };
    const Step steps[] = {
        {"::ffff:198.51.100.9", 40000, 10.5, false, false, ""}, // a stranger
        {"::ffff:198.51.100.9", 40000, 12.0, false, false, ""}, // 2.0 s: still held
        {"::ffff:192.0.2.7", 40999, 12.1, true, true, ""},      // the phone, new port
        {"::ffff:198.51.100.9", 40000, 14.1, false, false, ""}, // 2.0 s after it
        {"::ffff:198.51.100.9", 40000, 14.101, true, true,      // 2.001 s: taken over
         "phone 51 \u2192 slot 0 from ::ffff:198.51.100.9: volume 6.0 dB, auto-level 0.6, "
         "filter on -50.0 dB, reverb 20.0\n"},
        {"::ffff:192.0.2.7", 40000, 14.2, false, false, ""}, // the old address now
        {"::ffff:198.51.100.9", 40000, 14.3, true, true, ""},
    };
    std::int64_t packets = slot(0).jb.packets.load();
    std::uint32_t position = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.ip) + " at " + std::to_string(step.at));
        from(step.ip, step.port);
        const std::int64_t lastSeen = slot(0).lastSeen.load();
        position += 1;
        EXPECT_EQ(feed(streamDatagram(position, 48000, 0x51, {0.25f}), step.at), step.reply);
        packets += step.taken ? 1 : 0;
        EXPECT_EQ(slot(0).jb.packets.load(), packets);
        EXPECT_EQ(slot(0).lastSeen.load(),
                  step.taken ? static_cast<std::int64_t>(std::llround(step.at * 1000.0))
                             : lastSeen);
        EXPECT_EQ(printed, step.line);
        printed.clear();
    }
    EXPECT_EQ(slot(0).host(), "::ffff:198.51.100.9");
    EXPECT_EQ(slot(0).jb.generation(), generation) << "the stream goes on";
    EXPECT_EQ(slot(0).id.load(), 0x51u);
    EXPECT_TRUE(refusals.empty());
}

// A phone that finds no free or stale singer gets one line, once per phone
// id and at most one such line a second for all of them; the control
// window is told of each line.
TEST_F(PhoneRouterTest, RefusalLinesOncePerPhoneAndSecond) {
    start();
    for (std::uint64_t id = 1; id <= 6; ++id)
        feed(streamDatagram(0, 48000, id, {}), 50.0);
    printed.clear();
    struct Step {
        std::uint64_t id;
        double at;
        const char* line;
    };
    const Step steps[] = {
        {0x77, 50.0, "no free singer for phone 77 from ::ffff:192.0.2.7\n"},
        {0x77, 50.2, ""},   // the same phone again
        {0x78, 50.999, ""}, // within the second
        {0x78, 51.0, "no free singer for phone 78 from ::ffff:192.0.2.7\n"},
        {0x77, 55.0, ""}, // still once per phone
        {0xabc, 55.0, "no free singer for phone abc from ::ffff:192.0.2.7\n"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at);
        for (std::uint64_t id = 1; id <= 6; ++id)
            feed(streamDatagram(0, 48000, id, {}), step.at); // all six stay fresh
        EXPECT_FALSE(feed(streamDatagram(0, 48000, step.id, {0.5f}), step.at));
        EXPECT_EQ(printed, step.line);
        printed.clear();
    }
    ASSERT_EQ(refusals.size(), 3u);
    EXPECT_EQ(refusals[0].phoneId, 0x77u);
    EXPECT_EQ(refusals[0].host, "::ffff:192.0.2.7");
    EXPECT_EQ(refusals[0].atMs, 50000);
    EXPECT_EQ(refusals[1].phoneId, 0x78u);
    EXPECT_EQ(refusals[1].atMs, 51000);
    EXPECT_EQ(refusals[2].phoneId, 0xabcu);
}

// A flood of refused phones, each sending once a second while the six bound
// ones stay heard: every phone is named once, one line a second, and once
// more than 4096 distinct phones have been refused the rest are counted in
// one line a minute. Tasks posted for the main thread run when they are due.
TEST_F(PhoneRouterTest, RefusalFloodsPrintOncePerPhoneOrAMinutesSummary) {
    struct Case {
        std::uint64_t ids;
        int seconds;
        std::size_t named; // "no free singer for phone" lines
        std::vector<std::string> summaries;
    };
    const Case cases[] = {
        {100, 170, 100, {}},
        {5000, 130, 1, {"no free singer for 4999 more phones"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ids);
        posted.clear();
        start();
        std::vector<float> aligned(8);
        auto handle = [&](std::uint64_t id, double at) {
            const auto d = streamDatagram(0, 48000, id, {0.5f});
            std::memcpy(aligned.data(), d.data(), d.size());
            receiver->handle(reinterpret_cast<const unsigned char*>(aligned.data()),
                             static_cast<long>(d.size()), at,
                             reinterpret_cast<const sockaddr*>(&address), sizeof address);
        };
        std::vector<std::pair<double, std::function<void()>>> due; // main-thread tasks
        testing::internal::CaptureStdout();
        for (std::uint64_t id = 1; id <= 6; ++id)
            handle(id, 99.0);
        for (int second = 0; second < c.seconds; ++second) {
            for (std::uint64_t k = 0; k < c.ids; ++k) {
                const double at =
                    100.0 + second + 0.9 * static_cast<double>(k) / static_cast<double>(c.ids);
                if (k % 500 == 0)
                    for (std::uint64_t id = 1; id <= 6; ++id)
                        handle(id, at);
                handle(0x1000 + k, at);
                for (Posted& p : posted)
                    due.emplace_back(at + static_cast<double>(p.delay.count()) / 1000.0,
                                     std::move(p.task));
                posted.clear();
                for (auto t = due.begin(); t != due.end();) {
                    if (t->first <= at) {
                        t->second();
                        t = due.erase(t);
                    } else {
                        ++t;
                    }
                }
            }
        }
        const std::string out = testing::internal::GetCapturedStdout();
        const auto named = testsupport::linesStartingWith(out, "no free singer for phone ");
        const std::set<std::string> distinct(named.begin(), named.end());
        std::vector<std::string> summaries;
        for (const std::string& l : testsupport::linesStartingWith(out, "no free singer for "))
            if (l.rfind("no free singer for phone ", 0) != 0)
                summaries.push_back(l);
        std::printf("%llu refused phones for %d s: %zu lines naming a phone (%zu distinct), "
                    "%zu summaries\n",
                    static_cast<unsigned long long>(c.ids), c.seconds, named.size(),
                    distinct.size(), summaries.size());
        EXPECT_EQ(named.size(), c.named);
        EXPECT_EQ(distinct.size(), named.size()) << "a phone named twice";
        EXPECT_EQ(summaries, c.summaries);
    }
}

// Another process holds the WAL-index lock bytes of the settings database,
// where every SQLite call waits for seconds: binding phones meanwhile never
// waits, still shows their saved values, and a save made meanwhile reaches
// the database once the lock is gone. The longest route() of a binding is
// printed.
TEST_F(PhoneRouterTest, BindingNeverWaitsForABusyStore) {
    for (std::uint64_t id = 1; id <= 6; ++id)
        Settings::save(id, "volume", 9.0f);
    ASSERT_TRUE(Settings::sync(std::chrono::seconds(10)));
    const std::string path = config.file("settings.sqlite3");
    auto lock = std::make_unique<testsupport::WalIndexLock>(path);
    ASSERT_TRUE(lock->held()) << lock->error();

    start();
    double worstMs = 0.0;
    for (std::uint64_t id = 1; id <= 6; ++id) {
        const auto begin = std::chrono::steady_clock::now();
        feed(streamDatagram(0, 48000, id, {0.5f}), 1.0 + static_cast<double>(id));
        worstMs = std::max(worstMs, std::chrono::duration<double, std::milli>(
                                        std::chrono::steady_clock::now() - begin)
                                        .count());
        EXPECT_NE(printed.find("phone " + std::to_string(id) + " \u2192 slot " +
                               std::to_string(id - 1) + " from ::ffff:192.0.2.7: volume 9.0 dB"),
                  std::string::npos)
            << printed;
    }
    // A save meanwhile, as the control window would make it: at once too.
    const auto saving = std::chrono::steady_clock::now();
    Settings::save(100, "volume", 1.0f);
    worstMs = std::max(worstMs, std::chrono::duration<double, std::milli>(
                                    std::chrono::steady_clock::now() - saving)
                                    .count());
    std::printf("binding and saving beside a locked database: worst call %.3f ms of 7\n", worstMs);
    RecordProperty("worst_binding_ms", std::to_string(worstMs));
    // A call that waited for the database would take seconds.
    EXPECT_LT(worstMs, 1000.0);

    lock.reset();
    ASSERT_TRUE(Settings::sync(std::chrono::seconds(30)));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT value FROM settings WHERE key = 'dev.64.volume'", -1, &stmt,
                       nullptr);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_double(stmt, 0), 1.0);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

// A phone that binds before the store could read the database (another
// process held it since the start) plays with the defaults, and gets its
// saved values, with the binding line again, once they are read.
TEST_F(PhoneRouterTest, PhoneBoundBeforeTheStoreCouldReadGetsItsValuesLater) {
    const std::string path = config.file("settings.sqlite3");
    Settings::save(7, "volume", 9.0f);
    ASSERT_TRUE(Settings::sync(std::chrono::seconds(10)));
    // Another user of the file keeps its "-shm" file, and so the lock, while
    // the store closes and opens again.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "SELECT count(*) FROM settings", nullptr, nullptr, nullptr),
              SQLITE_OK);
    auto lock = std::make_unique<testsupport::WalIndexLock>(path);
    ASSERT_TRUE(lock->held()) << lock->error();
    Settings::setDatabasePath(path); // the next run, started under the lock
    Settings::open();
    ASSERT_FALSE(Settings::loaded());

    // The tasks posted so far, once each (a retry posts itself again).
    auto runRound = [this] {
        std::vector<Posted> tasks = std::move(posted);
        posted.clear();
        testing::internal::CaptureStdout();
        for (Posted& p : tasks)
            p.task();
        printed += testing::internal::GetCapturedStdout();
    };
    start();
    feed(streamDatagram(0, 48000, 7, {}));
    EXPECT_EQ(printed, "phone 7 \u2192 slot 0 from ::ffff:192.0.2.7" + defaultsTail);
    printed.clear();
    runRound(); // still unread: tried again later
    EXPECT_EQ(printed, "");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].delay, PhoneRouter::settingsRetry);

    lock.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!Settings::loaded() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    runRound();
    EXPECT_NE(printed.find("phone 7 \u2192 slot 0 from ::ffff:192.0.2.7: volume 9.0 dB"),
              std::string::npos)
        << printed;
    EXPECT_EQ(slot(0).params.volumeDb.get(), 9.0f);
    sqlite3_close(other);
}

TEST_F(PhoneRouterTest, StaleLowerSlotBeatsFreeHigherSlotAndSilentPhoneKeepsItsSinger) {
    start();
    feed(streamDatagram(0, 48000, 1, {0.5f}));
    feed(streamDatagram(0, 48000, 2, {0.5f}));
    // Phone 2 silent for 40 s, nobody took its singer: it goes on there.
    slot(1).lastSeen.store(1000 - 40000);
    printed.clear();
    const auto generation = slot(1).jb.generation();
    feed(streamDatagram(1, 48000, 2, {0.5f}));
    EXPECT_EQ(printed, "");
    EXPECT_EQ(slot(1).jb.generation(), generation);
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
