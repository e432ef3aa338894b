// The page for phones without the app, through the real executable: its
// start-up line, its certificate and the server's refusals.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "support/LiveRig.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

class WebPageTest : public LiveTest {};

struct Answer {
    int status = 0;
    std::string body;
};

// One HTTPS request to the receiver's page on the loopback, through curl
// (the test certificate is taken as it is), from another loopback address
// when `from` names one.
Answer request(const std::string& path, const std::string& method = "GET",
               const std::string& bodyFile = {}, const std::string& from = {}) {
    std::vector<std::string> argv{"/usr/bin/curl",  "-sSk", "--max-time", "20", "-o", "-", "-w",
                                  "\n%{http_code}", "-X",   method};
    if (!from.empty()) {
        argv.push_back("--interface");
        argv.push_back(from);
    }
    if (!bodyFile.empty()) {
        argv.push_back("-H");
        argv.push_back("Content-Type: application/sdp");
        argv.push_back("--data-binary");
        argv.push_back("@" + bodyFile);
    }
    argv.push_back("https://127.0.0.1:50506" + path);
    const ProcessResult r = run(argv, {}, 30s);
    Answer a;
    if (r.status != 0) {
        a.body = r.errors;
        return a;
    }
    const std::size_t cut = r.output.rfind('\n');
    if (cut == std::string::npos) {
        a.body = r.output;
        return a;
    }
    a.status = std::atoi(r.output.c_str() + cut + 1);
    a.body = r.output.substr(0, cut);
    return a;
}

// A browser's offer of one data channel, as far as the server looks at it.
std::string offer(int n) {
    char ufrag[16];
    std::snprintf(ufrag, sizeof ufrag, "u%03d", n);
    return std::string("v=0\r\n"
                       "o=- 46117314004300513") +
           std::to_string(n % 10) +
           " 2 IN IP4 127.0.0.1\r\n"
           "s=-\r\n"
           "t=0 0\r\n"
           "a=group:BUNDLE 0\r\n"
           "a=msid-semantic: WMS\r\n"
           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
           "c=IN IP4 0.0.0.0\r\n"
           "a=ice-ufrag:" +
           ufrag +
           "\r\n"
           "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
           "a=ice-options:trickle\r\n"
           "a=fingerprint:sha-256 "
           "4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF:3E:5D:49:6B:19:E5:7C:AB:00:00:00:00:00:00:00:00:"
           "00:00:00:01\r\n"
           "a=setup:actpass\r\n"
           "a=mid:0\r\n"
           "a=sctp-port:5000\r\n"
           "a=max-message-size:262144\r\n";
}

std::string writeFile(const TempDir& dir, const std::string& name, const std::string& text) {
    const std::string path = dir.file(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

TEST_F(WebPageTest, StartUpLineAndCertificate) {
    auto receiver = rig->startReceiver({"--headless"});
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    const std::string name(host, std::strcspn(host, "."));
    const std::string expected = "phones without the app: https://" + name + ".local:50506/";
    // The namespace has the loopback only: the page's host is the .local name.
    ASSERT_TRUE(receiver->waitFor("phones without the app: ", 20s)) << receiver->output();
    const auto out = lines(receiver->output());
    ASSERT_GE(out.size(), 3u) << receiver->output();
    EXPECT_EQ(out[1].rfind("listening on udp :50505", 0), 0u) << out[1];
    EXPECT_EQ(out[2], expected);
    // Not a terminal: no QR code.
    EXPECT_EQ(receiver->output().find("\u2588"), std::string::npos);

    const std::string dir = rig->home.path() + "/config/tunvoy";
    struct stat key {};
    ASSERT_EQ(stat((dir + "/web.key").c_str(), &key), 0) << dir;
    EXPECT_EQ(key.st_mode & 0777, 0600u);
    std::ifstream crt(dir + "/web.crt");
    std::stringstream pem;
    pem << crt.rdbuf();
    EXPECT_NE(pem.str().find("BEGIN CERTIFICATE"), std::string::npos);
    receiver->stop();

    // The same names at the next start: the same certificate, so a phone's
    // browser does not warn again.
    auto again = rig->startReceiver({"--headless"});
    ASSERT_TRUE(again->waitFor("phones without the app: ", 20s)) << again->output();
    std::ifstream crt2(dir + "/web.crt");
    std::stringstream pem2;
    pem2 << crt2.rdbuf();
    EXPECT_EQ(pem2.str(), pem.str());
    again->stop();

    // On a terminal the code is drawn once, dark on light, after the line.
    {
        Child onTerminal({"/usr/bin/script", "-qfec",
                          builtProgram("TunvoyReceiver") + " --headless", "/dev/null"},
                         rig->env());
        ASSERT_TRUE(onTerminal.waitFor("\x1b[0m", 20s)) << onTerminal.output();
        const std::string shown = onTerminal.output();
        const std::size_t line = shown.find("phones without the app: https://");
        ASSERT_NE(line, std::string::npos) << shown;
        EXPECT_NE(shown.find("\x1b[30;47m", line), std::string::npos);
        EXPECT_NE(shown.find("\u2588", line), std::string::npos);
        onTerminal.stop();
    }

    // Off with port 0, and in measure mode.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--headless", "--web-port", "0"},
          std::vector<std::string>{"--headless", "--measure"}}) {
        auto off = rig->startReceiver(args);
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(off->output().find("phones without the app"), std::string::npos) << off->output();
        EXPECT_NE(request("/").status, 200);
        off->stop();
    }
}

TEST_F(WebPageTest, ServesThePageAndRefusesTheRest) {
    auto receiver = rig->startReceiver({"--headless"});
    ASSERT_TRUE(receiver->waitFor("phones without the app: ", 20s)) << receiver->output();
    TempDir dir;
    const std::string big = writeFile(dir, "big.sdp", offer(1) + std::string(70 * 1024, 'x'));
    const std::string junk = writeFile(dir, "junk.sdp", "hello, receiver");
    const std::string noChannel = writeFile(
        dir, "audio.sdp",
        "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
        "a=ice-ufrag:x\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=fingerprint:sha-256 AA\r\n");
    const std::string good = writeFile(dir, "good.sdp", offer(0));

    struct Case {
        std::string what, path, method, body;
        int status;
        std::string says;
    };
    const Case cases[] = {
        {"the page", "/", "GET", "", 200, "<title>Tunvoy"},
        {"its script", "/page.js", "GET", "", 200, "RTCPeerConnection"},
        {"its worklet", "/capture.js", "GET", "", 200, "registerProcessor"},
        {"an unknown path", "/etc/passwd", "GET", "", 404, "Not found."},
        {"a page path posted to", "/", "POST", junk, 404, "Not found."},
        {"the signalling path fetched", "/offer", "GET", "", 404, "Not found."},
        {"an oversized offer", "/offer?id=1", "POST", big, 413, "too large"},
        {"a malformed offer", "/offer?id=1", "POST", junk, 400, "Malformed offer"},
        {"an offer without a data channel", "/offer?id=1", "POST", noChannel, 400,
         "no data channel"},
        {"an offer without a phone id", "/offer", "POST", good, 400, "phone id"},
        {"an offer for phone 0", "/offer?id=0", "POST", good, 400, "phone id"},
        {"an offer with a bad id", "/offer?id=12345678901234567", "POST", good, 400, "phone id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Answer a = request(c.path, c.method, c.body);
        EXPECT_EQ(a.status, c.status);
        EXPECT_NE(a.body.find(c.says), std::string::npos) << a.body << receiver->output();
    }

    // Twelve peers are answered; the thirteenth is told why not; the same
    // phone again replaces its own peer instead of taking a place. Each
    // phone from an address of its own, as on a party's Wi-Fi (an address
    // makes only a few offers a second).
    const auto phone = [](int n) { return "127.0.0." + std::to_string(10 + n); };
    for (int n = 1; n <= 12; ++n) {
        const std::string file = writeFile(dir, "offer" + std::to_string(n), offer(n));
        const Answer a = request("/offer?id=" + std::to_string(100 + n), "POST", file, phone(n));
        ASSERT_EQ(a.status, 200) << n << ": " << a.body;
        EXPECT_EQ(a.body.rfind("v=0", 0), 0u) << a.body;
        EXPECT_NE(a.body.find("a=candidate:"), std::string::npos) << a.body;
        EXPECT_NE(a.body.find("webrtc-datachannel"), std::string::npos) << a.body;
    }
    const std::string last = writeFile(dir, "offer13", offer(13));
    const Answer full = request("/offer?id=113", "POST", last, phone(13));
    EXPECT_EQ(full.status, 503);
    EXPECT_NE(full.body.find("as many browser phones as it takes"), std::string::npos) << full.body;
    EXPECT_EQ(request("/offer?id=105", "POST", last, phone(5)).status, 200);
    // The page still comes while the peers are full.
    EXPECT_EQ(request("/").status, 200);
    // No browser opened a channel on them: 10 s after its offer a peer is
    // closed, and its place is free again.
    const auto until = std::chrono::steady_clock::now() + 30s;
    Answer later;
    while ((later = request("/offer?id=113", "POST", last, phone(13))).status == 503 &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(500ms);
    EXPECT_EQ(later.status, 200) << later.body;
    EXPECT_EQ(receiver->stop(), 128 + 15);
}

// A phone's id belongs to the address of its live peer, as an app phone's
// belongs to the address of its datagrams: someone else on the network who
// knows the id cannot take the phone's connection over.
TEST_F(WebPageTest, AnIdStaysWithTheAddressOfItsLivePeer) {
    auto receiver = rig->startReceiver({"--headless"});
    ASSERT_TRUE(receiver->waitFor("phones without the app: ", 20s)) << receiver->output();
    TempDir dir;
    const std::string good = writeFile(dir, "good.sdp", offer(0));
    struct Case {
        std::string what, from;
        int status;
        std::string says;
    };
    const Case cases[] = {
        {"the phone", "127.0.0.1", 200, "v=0"},
        {"another address", "127.0.0.2", 409, "from another address"},
        {"the phone again (a reload)", "127.0.0.1", 200, "v=0"},
        {"another address after the reload", "127.0.0.2", 409, "from another address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Answer a = request("/offer?id=77", "POST", good, c.from);
        EXPECT_EQ(a.status, c.status) << a.body;
        EXPECT_NE(a.body.find(c.says), std::string::npos) << a.body;
    }
    // No browser opens the channel: 10 s after its offer the peer is closed,
    // and the id may come from anywhere.
    const auto until = std::chrono::steady_clock::now() + 30s;
    Answer later;
    while ((later = request("/offer?id=77", "POST", good, "127.0.0.2")).status == 409 &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(500ms);
    EXPECT_EQ(later.status, 200) << later.body;
    EXPECT_EQ(request("/offer?id=77", "POST", good).status, 409);
    EXPECT_EQ(receiver->stop(), 128 + 15);
}

} // namespace
