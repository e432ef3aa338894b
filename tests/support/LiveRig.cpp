/*
 * Drives live tests from both ends: it prepares the process environment, starts the receiver and
 * phone programs in it, exchanges raw UDP datagrams and reads results from program output and
 * /proc. The LiveRig constructor has to finish first, because the programs inherit its network
 * namespace and env() hands them its directories and JACK server name. Timeouts run on monotonic
 * clocks, while the receive time in a reply is wall-clock time, so the two cannot be compared.
 */
#include "support/LiveRig.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include "net/StreamDatagram.h"
#include "support/NetNamespace.h"

namespace testsupport {
namespace {

double nowSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

} // namespace

std::vector<unsigned char> streamDatagram(std::uint32_t position, std::uint32_t rate,
                                          std::uint64_t id, const std::vector<float>& samples,
                                          std::size_t extraBytes) {
    std::vector<unsigned char> d(StreamDatagram::headerSize);
    StreamDatagram::compose({.position = position, .rate = rate, .phoneId = id}, d.data());
    // The floats are copied in the host's byte order, which is little-endian only on a
    // little-endian machine. Two samples with extraBytes = 3 give the header, 8 sample bytes and
    // then 0xA0, 0xA1, 0xA2.
    const auto* bytes = reinterpret_cast<const unsigned char*>(samples.data());
    d.insert(d.end(), bytes, bytes + samples.size() * sizeof(float));
    for (std::size_t i = 0; i < extraBytes; ++i)
        d.push_back(static_cast<unsigned char>(0xA0 + i));
    return d;
}

UdpPeer::UdpPeer(const std::string& address, int port) {
    const bool v6 = address.find(':') != std::string::npos;
    fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    // Asks the kernel to attach a receive time to incoming datagrams; nextReply() reads it from
    // the control data.
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
        // Fixing the peer lets send() go without an address and limits what the socket receives to
        // datagrams from that address and port.
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
}

UdpPeer::~UdpPeer() {
    if (fd >= 0)
        close(fd);
}

void UdpPeer::send(const std::vector<unsigned char>& bytes) {
    send(bytes.data(), bytes.size());
}

void UdpPeer::send(const unsigned char* bytes, std::size_t length) {
    ::send(fd, bytes, length, 0);
}

UdpPeer::Reply UdpPeer::nextReply(std::chrono::milliseconds wait) {
    const double deadline = nowSeconds() + static_cast<double>(wait.count()) / 1000.0;
    // The first pass runs even with no time left, so a wait of 0 still takes a datagram that is
    // already queued.
    for (bool first = true;; first = false) {
        const double left = deadline - nowSeconds();
        if (left <= 0 && !first)
            return {};
        pollfd p{fd, POLLIN, 0};
        // Rounds the remaining time up: 0.4 ms would be cut to 0 and make the loop spin until the
        // deadline, so poll gets 1 ms.
        if (poll(&p, 1, left > 0 ? static_cast<int>(left * 1000.0) + 1 : 0) <= 0)
            continue;
        unsigned char buf[65536];
        char control[256];
        iovec io{buf, sizeof buf};
        msghdr msg{};
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n < 0)
            continue; // e.g. ICMP port unreachable reported on the socket
        Reply r;
        r.bytes.assign(buf, buf + n);
        // Stays 0 when no timestamp came with the datagram.
        r.at = 0.0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP) {
                timeval tv{};
                std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
                r.at = static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
            }
        }
        return r;
    }
}

std::vector<UdpPeer::Reply> UdpPeer::replies(std::chrono::milliseconds wait) {
    std::vector<Reply> all;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Once the time is used up this asks with a wait of 0, so datagrams already queued are
        // still drained one by one. The loop ends when such a call comes back empty.
        Reply r = nextReply(std::max(left, std::chrono::milliseconds(0)));
        if (!r.bytes.empty())
            all.push_back(std::move(r));
        else if (left.count() <= 0)
            return all;
    }
}

LiveRig::LiveRig() {
    // The namespace comes before the JACK server, so that the server and the programs started
    // later live in it. On a skip, jack stays null and HOME is left alone.
    if (!enterPrivateNetwork(skipReason))
        return;
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", home.file("config").c_str(), 1);
    jack = std::make_unique<JackServer>();
    if (!jack->ready())
        failure = "the JACK dummy server did not start";
}

std::map<std::string, std::string> LiveRig::env() const {
    return {{"HOME", home.path()},
            {"XDG_CONFIG_HOME", home.file("config")},
            {"JACK_DEFAULT_SERVER", jack ? jack->name() : ""}};
}

std::unique_ptr<Child> LiveRig::startReceiver(const std::vector<std::string>& args,
                                              bool waitForListening) {
    std::vector<std::string> argv = {builtProgram("TunvoyReceiver")};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = std::make_unique<Child>(argv, env());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits in slices of 100 ms, so a receiver that ends early is noticed soon and not after 30 s.
    // The child is returned even when the line never came.
    while (waitForListening && std::chrono::steady_clock::now() < deadline) {
        if (child->waitFor("listening on udp :", std::chrono::milliseconds(100)))
            break;
        if (child->wait(std::chrono::milliseconds(0)) != -1)
            break; // ended early: the test reads why from its output
    }
    return child;
}

std::unique_ptr<Child> LiveRig::startPhone(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {builtProgram("tunvoy-phone")};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv, env());
}

bool waitForAfter(const Child& child, const std::string& text, std::size_t offset,
                  std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::string out = child.output();
        // The search begins at offset, so an earlier occurrence does not count. It comes before
        // the deadline test, so a timeout of 0 still looks once.
        if (out.size() > offset && out.find(text, offset) != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    // Empty lines are kept and a last line without a line feed counts too, while a final line feed
    // adds no empty entry.
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& l : lines(text))
        if (l.rfind(prefix, 0) == 0)
            out.push_back(l);
    return out;
}

long residentKiB(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            long kb = -1;
            in >> kb;
            return kb;
        }
        // Drops the rest of the line, so that the next word read is a key again.
        std::string rest;
        std::getline(in, rest);
    }
    return -1;
}

double cpuSeconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name in parentheses may itself hold spaces or parentheses, so fields are counted
    // from the last one.
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    double utime = 0, stime = 0;
    // The text now starts at field 3, the state; utime is field 14 and stime field 15, both in
    // clock ticks. At 100 ticks per second, 250 and 50 give 3.0 s.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14)
            utime = std::stod(f);
        if (i == 15)
            stime = std::stod(f);
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

} // namespace testsupport
