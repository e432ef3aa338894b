// The page's server under a careless or hostile network, through the real
// executable: closed connections closed here too, the descriptor limit and
// the cap on connections, request bodies only where one is expected, and the
// time limits of a request and of an idle connection.

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "support/LiveRig.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int openDescriptors(int pid) {
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir)
        return -1;
    int n = 0;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.')
            ++n;
    closedir(dir);
    return n;
}

// Polls until `pred` holds or the deadline passes.
template <class Pred> bool eventually(Pred pred, std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    for (;;) {
        if (pred())
            return true;
        if (Clock::now() >= until)
            return false;
        std::this_thread::sleep_for(100ms);
    }
}

int tcpConnect(int port = 50506) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A full listen queue does not hold the test up for long.
    struct timeval tv {
        3, 0
    };
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// One TLS connection to the page's port, the certificate taken as it is.
class TlsClient {
  public:
    TlsClient() {
        ctx = SSL_CTX_new(TLS_client_method());
        fd = tcpConnect();
        if (!ctx || fd < 0)
            return;
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
        struct timeval tv {
            10, 0
        };
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        ok = SSL_connect(ssl) == 1;
    }
    ~TlsClient() {
        if (ssl)
            SSL_free(ssl);
        if (fd >= 0)
            ::close(fd);
        if (ctx)
            SSL_CTX_free(ctx);
    }
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    bool connected() const { return ok; }
    // False once the server no longer takes what is sent.
    bool send(const std::string& bytes) {
        std::size_t done = 0;
        while (ok && done < bytes.size()) {
            const int n =
                SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return ok && done == bytes.size();
    }
    // Reads until `text` has come, the server closes or `wait` passes.
    std::string readUntil(const std::string& text, std::chrono::milliseconds wait) {
        const auto until = Clock::now() + wait;
        while (ok && got.find(text) == std::string::npos && !closedByServer && Clock::now() < until)
            readSome(100ms);
        return got;
    }
    // Waits at most `wait` for the server to close the connection.
    bool closedWithin(std::chrono::milliseconds wait) {
        const auto until = Clock::now() + wait;
        while (ok && !closedByServer && Clock::now() < until)
            readSome(200ms);
        return closedByServer;
    }
    // A plain TCP close, as a client that goes away.
    void drop() {
        ::close(fd);
        fd = -1;
        SSL_free(ssl);
        ssl = nullptr;
        ok = false;
    }
    std::string got;

  private:
    void readSome(std::chrono::milliseconds wait) {
        if (SSL_pending(ssl) == 0) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(wait.count())) <= 0)
                return;
        }
        char buffer[16384];
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n > 0) {
            got.append(buffer, static_cast<std::size_t>(n));
            return;
        }
        const int e = SSL_get_error(ssl, n);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
            closedByServer = true;
        ERR_clear_error();
    }
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    int fd = -1;
    bool ok = false;
    bool closedByServer = false;
};

int statusOf(const std::string& answer) {
    if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12)
        return 0;
    return std::atoi(answer.c_str() + 9);
}

// A fresh connection that asks for the page: its status, or 0.
int pageStatus(std::chrono::milliseconds wait = 5s) {
    TlsClient c;
    if (!c.connected() || !c.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"))
        return 0;
    return statusOf(c.readUntil("</html>", wait));
}

std::string softLimitOf(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Max open files", 0) == 0) {
            std::istringstream words(line.substr(14));
            std::string soft;
            words >> soft;
            return soft;
        }
    return {};
}

class WebSurfaceTest : public LiveTest {
  protected:
    void SetUp() override {
        // A server that closes a connection the test still writes to.
        signal(SIGPIPE, SIG_IGN);
        LiveTest::SetUp();
    }
    std::unique_ptr<Child> start(const std::vector<std::string>& prefix = {}) {
        std::vector<std::string> argv = prefix;
        argv.push_back(builtProgram("TunvoyReceiver"));
        argv.push_back("--headless");
        auto child = std::make_unique<Child>(argv, rig->env());
        EXPECT_TRUE(child->waitFor("phones without the app: ", 30s)) << child->output();
        // GStreamer's start on the web thread, then the page answers.
        EXPECT_TRUE(eventually([] { return pageStatus() == 200; }, 20s));
        return child;
    }
};

// A client that closes its connection (which it could keep alive) (after a page, after a
// refused offer, after nothing at all) leaves no descriptor behind.
TEST_F(WebSurfaceTest, ConnectionsClosedByTheirClientAreClosedHere) {
    auto receiver = start();
    const int pid = receiver->pid();
    const int before = openDescriptors(pid);
    const long rssBefore = residentKiB(pid);
    const std::string requests[] = {
        "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /page.js HTTP/1.1\r\nHost: x\r\n\r\nGET /capture.js HTTP/1.1\r\nHost: x\r\n\r\n",
        "POST /offer?id=5 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
        "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n",
        "",
    };
    for (int round = 0; round < 10; ++round)
        for (const std::string& r : requests) {
            TlsClient c;
            ASSERT_TRUE(c.connected());
            if (r.empty())
                continue;
            ASSERT_TRUE(c.send(r));
            ASSERT_NE(c.readUntil("\r\n\r\n", 10s).find("HTTP/1.1 "), std::string::npos) << r;
            // The client goes as soon as it has its answer's headers.
        }
    int now = -1;
    EXPECT_TRUE(eventually([&] { return (now = openDescriptors(pid)) <= before + 2; }, 15s))
        << before << " descriptors before, " << now << " after 50 closed connections";
    EXPECT_EQ(pageStatus(), 200);
    std::cout << "descriptors " << before << " -> " << now << ", RSS " << rssBefore << " -> "
              << residentKiB(pid) << " KiB\n";
    EXPECT_EQ(receiver->stop(), 128 + 15);
}

// Started with a soft descriptor limit of 256 under a hard one of 1024: the
// receiver takes the hard limit, holds at most 512 connections (beyond them
// a new one is closed at once), and after a flood of bare TCP connections
// that would have run it out of descriptors the page answers again.
TEST_F(WebSurfaceTest, AFloodOfConnectionsLeavesThePageAnswering) {
    // The test holds 900 connections itself.
    rlimit mine{};
    getrlimit(RLIMIT_NOFILE, &mine);
    mine.rlim_max = std::max<rlim_t>(mine.rlim_max, 4096);
    mine.rlim_cur = mine.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &mine) != 0)
        GTEST_SKIP() << "cannot raise this test's own descriptor limit";
    auto receiver = start({"/usr/bin/prlimit", "--nofile=256:1024", "--"});
    const int pid = receiver->pid();
    EXPECT_EQ(softLimitOf(pid), "1024");
    const int before = openDescriptors(pid);

    std::vector<int> flood;
    for (int n = 0; n < 900; ++n)
        if (const int fd = tcpConnect(); fd >= 0)
            flood.push_back(fd);
    EXPECT_GT(flood.size(), 600u);
    // The receiver has taken what it holds; the rest it closed at once.
    int held = 0;
    EXPECT_TRUE(eventually(
        [&] {
            held = 0;
            for (int fd : flood) {
                char c;
                if (recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) != 0)
                    ++held;
            }
            return held <= 512 + 8;
        },
        10s))
        << held << " of " << flood.size() << " connections held";
    const int during = openDescriptors(pid);
    EXPECT_LE(during, before + 512 + 8);
    for (int fd : flood)
        ::close(fd);
    const auto end = Clock::now();
    EXPECT_TRUE(eventually([] { return pageStatus(2s) == 200; }, 20s));
    std::cout << "descriptors " << before << " -> " << during << " during the flood -> "
              << openDescriptors(pid) << "; the page answered "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - end).count()
              << " ms after the flood\n";
    EXPECT_EQ(receiver->stop(), 128 + 15);
}

// A body only where one is expected, and a length that is a plain number:
// anything else is answered before its body is read, and the connection
// closed.
TEST_F(WebSurfaceTest, BodiesOnlyWhereExpectedAndLengthsWellFormed) {
    auto receiver = start();
    struct Case {
        std::string what, head;
        int status;
    };
    const Case cases[] = {
        {"the page with a 32 MiB body", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 33554432",
         413},
        {"the page with a chunked body", "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked",
         413},
        {"a page path posted to", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 33554432", 404},
        {"an unknown path with a body",
         "PUT /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 33554432", 404},
        {"an offer of length -1", "POST /offer?id=5 HTTP/1.1\r\nHost: x\r\nContent-Length: -1",
         400},
        {"an offer of length 2^64",
         "POST /offer?id=5 HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551616", 400},
        {"the page with length -1", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -1", 400},
        {"an offer over 64 KiB", "POST /offer?id=5 HTTP/1.1\r\nHost: x\r\nContent-Length: 65537",
         413},
    };
    const long rssBefore = residentKiB(receiver->pid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TlsClient client;
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(c.head + "\r\n\r\n"));
        EXPECT_EQ(statusOf(client.readUntil("\r\n\r\n", 10s)), c.status) << client.got;
        // What is sent on finds the connection closed.
        for (int n = 0; n < 512 && client.send(std::string(64 * 1024, 'x')); ++n)
            ;
        EXPECT_TRUE(client.closedWithin(10s));
    }
    const long rssAfter = residentKiB(receiver->pid());
    EXPECT_LT(rssAfter - rssBefore, 16 * 1024);
    std::cout << "RSS " << rssBefore << " -> " << rssAfter << " KiB\n";
    EXPECT_EQ(pageStatus(), 200);
    EXPECT_EQ(receiver->stop(), 128 + 15);
}

// A connection that does not finish its request within 10 s of its start is
// closed: headers a byte at a time, no TLS at all, a body shorter than its
// length. One that has its answer is closed after it.
TEST_F(WebSurfaceTest, SlowAndStalledConnectionsAreClosed) {
    auto receiver = start();
    const int pid = receiver->pid();
    const int before = openDescriptors(pid);
    TlsClient slow, shortBody, answered;
    ASSERT_TRUE(slow.connected() && shortBody.connected() && answered.connected());
    const int bare = tcpConnect();
    ASSERT_GE(bare, 0);
    ASSERT_TRUE(shortBody.send(
        "POST /offer?id=5 HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nv=0\r\n"));
    ASSERT_TRUE(answered.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string header = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    bool slowClosed = false, shortClosed = false, answeredClosed = false, bareClosed = false;
    const auto startAt = Clock::now();
    for (std::size_t n = 0; Clock::now() < startAt + 40s; ++n) {
        if (!slowClosed && !slow.send(std::string(1, header[n % header.size()])))
            slowClosed = true;
        slowClosed = slowClosed || slow.closedWithin(1s);
        shortClosed = shortClosed || shortBody.closedWithin(100ms);
        answeredClosed = answeredClosed || answered.closedWithin(100ms);
        char c;
        bareClosed = bareClosed || recv(bare, &c, 1, MSG_DONTWAIT) == 0;
        if (slowClosed && shortClosed && answeredClosed && bareClosed)
            break;
    }
    EXPECT_TRUE(slowClosed) << "headers a byte a second";
    EXPECT_TRUE(shortClosed) << "a body shorter than its length";
    EXPECT_TRUE(bareClosed) << "no TLS handshake";
    EXPECT_TRUE(answeredClosed) << "an answered request";
    EXPECT_EQ(statusOf(answered.got), 200);
    ::close(bare);
    int now = -1;
    EXPECT_TRUE(eventually([&] { return (now = openDescriptors(pid)) <= before + 2; }, 10s))
        << before << " -> " << now;
    std::cout << "all closed after "
              << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - startAt).count()
              << " s\n";
    EXPECT_EQ(receiver->stop(), 128 + 15);
}

} // namespace
