// A browser phone's peer, from its offer to its end, through the real
// executable: a peer whose browser vanished is freed; offers are limited per
// address, and the name an offer sends becomes a phone's only once the
// receiver takes that peer's datagrams for the phone.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "settings/Settings.h"
#include "support/Browser.h"
#include "support/LiveRig.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class WebPeerLifeTest : public LiveTest {};

// A browser's offer of one data channel, as far as the server and webrtcbin
// look at it (nobody opens the channel).
std::string offer() {
    return "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
           "a=group:BUNDLE 0\r\na=msid-semantic: WMS\r\n"
           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
           "a=ice-ufrag:u001\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=ice-options:trickle\r\n"
           "a=fingerprint:sha-256 4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF:3E:5D:49:6B:19:E5:7C:AB:"
           "00:00:00:00:00:00:00:00:00:00:00:01\r\n"
           "a=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
}

// POSTs the offer in `sdp` to each of `queries` in turn, on one keep-alive
// connection from `from`; each answer's status and body.
std::vector<std::pair<int, std::string>> offers(const TempDir& dir, const std::string& from,
                                                const std::vector<std::string>& queries) {
    const std::string sdp = dir.file("offer.sdp"), config = dir.file("curl.conf");
    std::ofstream(sdp, std::ios::binary) << offer();
    {
        std::ofstream out(config);
        for (std::size_t i = 0; i < queries.size(); ++i)
            out << "url = \"https://127.0.0.1:50506/offer?" << queries[i] << "\"\noutput = \""
                << dir.file("answer" + std::to_string(i)) << "\"\n";
    }
    const ProcessResult r = run({"/usr/bin/curl", "-sSk", "--max-time", "120", "--interface", from,
                                 "-H", "Content-Type: application/sdp", "--data-binary", "@" + sdp,
                                 "-w", "%{http_code}\n", "-K", config},
                                {}, 150s);
    std::vector<std::pair<int, std::string>> answers;
    std::istringstream codes(r.output);
    for (std::size_t i = 0; i < queries.size(); ++i) {
        int status = 0;
        codes >> status;
        std::ifstream body(dir.file("answer" + std::to_string(i)));
        answers.emplace_back(status, std::string(std::istreambuf_iterator<char>(body), {}));
    }
    return answers;
}

std::size_t threadsOf(int pid) {
    std::size_t n = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (const dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// A page that goes away without a word (the tab closed, the browser gone,
// the phone out of reach) leaves a peer that hears nothing more: 10 s later
// it is closed, with its sockets and threads, so that twelve such guests
// do not fill the house for the rest of the night.
TEST_F(WebPeerLifeTest, APeerThatFallsSilentIsFreed) {
    if (!browserInstalled())
        GTEST_SKIP() << "needs Debian's chromium and chromium-driver";
    auto receiver = rig->startReceiver({"--headless"});
    ASSERT_TRUE(receiver->waitFor("phones without the app: ", 20s)) << receiver->output();
    TempDir dir;
    writeToneWav(dir.file("tone.wav"), 440.0, 10.0);
    Browser browser(dir.file("profile"), dir.file("tone.wav"));
    ASSERT_TRUE(browser.ok()) << browser.failure;
    browser.open("https://127.0.0.1:50506/");
    // The web thread has started GStreamer by the time the page is served.
    std::this_thread::sleep_for(1s);
    const std::size_t before = threadsOf(receiver->pid());
    browser.click("#sing");
    static const std::regex bound("phone ([0-9a-f]+) \u2192 slot 0 from 127\\.0\\.0\\.1");
    std::smatch m;
    std::string out;
    for (auto until = Clock::now() + 30s; !std::regex_search(out, m, bound) && Clock::now() < until;
         std::this_thread::sleep_for(100ms))
        out = receiver->output();
    ASSERT_FALSE(m.empty()) << out;
    const std::size_t singing = threadsOf(receiver->pid());

    const auto gone = Clock::now();
    browser.open("about:blank");
    const std::string closed = "browser phone " + m[1].str() +
                               " from 127.0.0.1 silent for 10 s: "
                               "connection closed";
    ASSERT_TRUE(receiver->waitFor(closed, 40s)) << receiver->output();
    EXPECT_GE(std::chrono::duration<double>(Clock::now() - gone).count(), 9.9);
    // Its threads have ended (GLib keeps up to two idle ones for later).
    std::size_t after = singing;
    for (auto until = Clock::now() + 20s; after > before + 2 && Clock::now() < until;
         std::this_thread::sleep_for(200ms))
        after = threadsOf(receiver->pid());
    EXPECT_LE(after, before + 2) << "before " << before << ", singing " << singing;
    EXPECT_GT(singing, before + 2);
}

// A page's data channel that sends datagrams of other phone ids (five of
// them, 48 kHz, 128 samples each, as the page's own) binds no singer to
// them: they are dropped and counted, and its own phone sings on.
TEST_F(WebPeerLifeTest, ABrowserSpeaksOnlyForItsOwnPhone) {
    if (!browserInstalled())
        GTEST_SKIP() << "needs Debian's chromium and chromium-driver";
    auto receiver = rig->startReceiver({"--headless"});
    ASSERT_TRUE(receiver->waitFor("phones without the app: ", 20s)) << receiver->output();
    TempDir dir;
    writeToneWav(dir.file("tone.wav"), 440.0, 10.0);
    Browser browser(dir.file("profile"), dir.file("tone.wav"));
    ASSERT_TRUE(browser.ok()) << browser.failure;
    browser.open("https://127.0.0.1:50506/");
    browser.click("#sing");
    ASSERT_TRUE(receiver->waitFor("\u2192 slot 0 from 127.0.0.1", 30s)) << receiver->output();
    const std::string sent = browser.script(
        "let n = 0;"
        "for (let k = 0; k < 200; k++) for (let other = 1; other <= 5; other++) {"
        "  const b = new ArrayBuffer(16 + 512), v = new DataView(b);"
        "  v.setUint32(0, k * 128); v.setUint32(4, 48000); v.setBigUint64(8, BigInt(0xb0 + other));"
        "  channel.send(b); n++;"
        "}"
        "return n;");
    ASSERT_NE(sent.find("1000"), std::string::npos) << sent;
    ASSERT_TRUE(receiver->waitFor(" sends datagrams of other phone ids: dropped", 20s))
        << receiver->output();
    // The receiver has handled them by now, whatever it made of them.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(linesStartingWith(receiver->output(), "phone ").size(), 1u) << receiver->output();
    for (char other = '1'; other <= '5'; ++other)
        EXPECT_TRUE(
            linesStartingWith(receiver->output(), std::string("phone b") + other + " ").empty())
            << receiver->output();
}

// A device that floods the signalling path with offers, each for a new id
// with a long name: a few a second are taken from its address, the rest
// are told to try again (503, which the page does), and no name is saved,
// as no receiver took any of those peers' datagrams. Another address is
// served meanwhile.
TEST_F(WebPeerLifeTest, AnOfferStormIsLimitedAndNamesNobody) {
    auto receiver = rig->startReceiver({"--headless"});
    ASSERT_TRUE(receiver->waitFor("phones without the app: ", 20s)) << receiver->output();
    Settings::setDatabasePath(Settings::databasePath());
    TempDir dir;
    std::vector<std::string> queries;
    const std::string name(250, 'n');
    char id[17];
    for (int i = 0; i < 300; ++i) {
        std::snprintf(id, sizeof id, "%x", 0x1000 + i);
        queries.push_back(std::string("id=") + id + "&nick=" + name);
    }
    const auto start = Clock::now();
    const auto answers = offers(dir, "127.0.0.3", queries);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    int limited = 0, taken = 0;
    for (const auto& [status, body] : answers) {
        if (status == 503 && body.find("too many offers") != std::string::npos)
            ++limited;
        else
            ++taken; // answered, or refused for a full house
    }
    EXPECT_LE(taken, 10 + static_cast<int>(5 * seconds) + 1) << seconds << " s";
    EXPECT_GE(taken, 10);
    EXPECT_EQ(limited + taken, 300);
    // Another address is not limited by it: its offer is answered, or, when
    // the storm's own peers fill the house, told so (not told to slow down).
    TempDir other;
    const auto [status, body] = offers(other, "127.0.0.4", {"id=77"}).at(0);
    EXPECT_TRUE(status == 200 ||
                (status == 503 && body.find("as many browser phones") != std::string::npos))
        << status << " " << body;

    // No offer's name was saved (the settings store follows the receiver's
    // writes within a second; a name would have been written at once).
    std::this_thread::sleep_for(3s);
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(Settings::nickname(0x1000 + i), std::nullopt) << i;
}

// An app phone sings; someone elsewhere on the network sends an offer for
// its id with a name. webrtcbin answers it, but the phone's singer never
// takes a datagram of that peer: the phone keeps its name.
TEST_F(WebPeerLifeTest, AnOfferForAnAppPhonesIdFromElsewhereDoesNotRenameIt) {
    auto receiver = rig->startReceiver({"--headless"});
    ASSERT_TRUE(receiver->waitFor("phones without the app: ", 20s)) << receiver->output();
    Settings::setDatabasePath(Settings::databasePath());
    Settings::setNickname(0xa6, "Ann");
    ASSERT_TRUE(Settings::sync(10s));
    auto phone = rig->startPhone(
        {"--id", "a6", "--frames", "480", "--silence", "--seconds", "0", "--quiet"});
    ASSERT_TRUE(receiver->waitFor("phone a6 \u2192 slot 0 ", 20s)) << receiver->output();
    TempDir dir;
    const auto answers = offers(dir, "127.0.0.2", {"id=a6&nick=Mallory"});
    EXPECT_EQ(answers.at(0).first, 200) << answers.at(0).second;
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(Settings::nickname(0xa6), std::optional<std::string>("Ann"));
}

// The ICE agent gathers host candidates and asks no router for a port
// mapping: while offers are answered, no SSDP search (UPnP's M-SEARCH to
// 239.255.255.250:1900) goes out on any interface, the loopback included.
TEST_F(WebPeerLifeTest, AnOfferSendsNoUpnpSearch) {
    // What an SSDP listener of this namespace hears: the multicast group on
    // the loopback and on a veth pair of the namespace's own.
    ASSERT_EQ(run({"/usr/sbin/ip", "link", "add", "ssdp0", "type", "veth", "peer", "name", "ssdp1"})
                  .status,
              0);
    ASSERT_EQ(run({"/usr/sbin/ip", "addr", "add", "10.33.0.1/24", "dev", "ssdp0"}).status, 0);
    for (const char* link : {"ssdp0", "ssdp1"})
        ASSERT_EQ(run({"/usr/sbin/ip", "link", "set", link, "up"}).status, 0);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(1900);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    for (const char* local : {"127.0.0.1", "10.33.0.1"}) {
        ip_mreq group{};
        inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
        inet_pton(AF_INET, local, &group.imr_interface);
        ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group), 0) << local;
    }

    auto receiver = rig->startReceiver({"--headless"});
    ASSERT_TRUE(receiver->waitFor("phones without the app: ", 20s)) << receiver->output();
    TempDir dir;
    const auto answers = offers(dir, "127.0.0.1", {"id=1", "id=2", "id=3"});
    for (const auto& [status, body] : answers)
        EXPECT_EQ(status, 200) << body;
    // libnice searches within a second of gathering, again and again.
    int searches = 0;
    char packet[2048];
    for (auto until = Clock::now() + 4s; Clock::now() < until;) {
        pollfd wait{fd, POLLIN, 0};
        if (poll(&wait, 1, 200) <= 0)
            continue;
        const ssize_t n = recv(fd, packet, sizeof packet - 1, 0);
        if (n > 0 && std::string(packet, static_cast<std::size_t>(n)).rfind("M-SEARCH", 0) == 0)
            ++searches;
    }
    close(fd);
    EXPECT_EQ(searches, 0);
}

} // namespace
