/*
 * Carries packets over one connected UDP socket and measures their round trips. send() notes the
 * time of a position in a fixed ring, drainReplies() looks it up when that position comes back,
 * and replySummary() reports the totals. waitUntil() sleeps towards a deadline but keeps reading
 * replies, so that their measured times do not include the wait.
 */
#include "Link.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include "net/StreamDatagram.h"

double monotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
Link::Link(const Options& o) : options(o) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int r = getaddrinfo(o.host.c_str(), o.port.c_str(), &hints, &found);
    if (r != 0 || !found)
        fail("cannot resolve " + o.host + ": " + gai_strerror(r), 1);
    fd = socket(found->ai_family, SOCK_DGRAM, IPPROTO_UDP);
    // Connecting the socket fixes the peer, so send and recv need no address and datagrams from
    // other senders are not delivered.
    if (fd < 0 || connect(fd, found->ai_addr, found->ai_addrlen) != 0)
        fail("cannot reach " + o.host + ": " + std::strerror(errno), 1);
    freeaddrinfo(found);
    // A time of -1 marks an unused slot; without it, a reply for position 0 would match the blank
    // entries.
    sendTimes.assign(ringSize, {0u, -1.0});
}

void Link::send(std::uint32_t position, const float* samples, std::int64_t n) {
    std::vector<unsigned char>& d = datagram;
    d.resize(StreamDatagram::headerSize + static_cast<std::size_t>(n) * sizeof(float));
    StreamDatagram::compose({.position = position,
                             .rate = static_cast<std::uint32_t>(options.rate),
                             .phoneId = options.id},
                            d.data());
    std::memcpy(d.data() + StreamDatagram::headerSize, samples,
                static_cast<std::size_t>(n) * sizeof(float));
    const double now = monotonicSeconds();
    // The slot is the packet's number modulo the ring size: with 240 samples, position 480 uses
    // slot 2. The max avoids a division by zero for an empty packet, and a duplicate overwrites
    // the time of its first copy.
    sendTimes[(position / std::max<std::uint32_t>(1, static_cast<std::uint32_t>(n))) % ringSize] = {
        position, now};
    ::send(fd, d.data(), d.size(), 0);
    ++sent;
}

void Link::drainReplies() {
    unsigned char reply[64];
    for (;;) {
        // MSG_DONTWAIT makes recv fail once nothing is queued, which ends the loop; any other
        // receive error ends it too.
        const ssize_t n = recv(fd, reply, sizeof reply, MSG_DONTWAIT);
        if (n < 0)
            return;
        const double now = monotonicSeconds();
        ++replies;
        if (n != static_cast<ssize_t>(StreamDatagram::replySize)) {
            if (!options.quiet)
                std::printf("reply of %zd bytes\n", n);
            continue;
        }
        const std::uint32_t position = StreamDatagram::replyPosition(reply);
        double rttMs = -1.0;
        // A reply holds only the position, not the sample count needed to compute the slot, so the
        // whole ring is searched.
        for (const auto& [p, t] : sendTimes)
            if (p == position && t >= 0.0)
                rttMs = (now - t) * 1000.0;
        if (rttMs >= 0.0) {
            rttMin = std::min(rttMin, rttMs);
            rttMax = std::max(rttMax, rttMs);
            rttSum += rttMs;
            ++rttCount;
        }
        if (!options.quiet) {
            if (rttMs >= 0.0)
                std::printf("reply %u rtt %.3f ms\n", position, rttMs);
            else
                std::printf("reply %u\n", position);
        }
    }
}

std::string Link::replySummary() const {
    char text[160];
    // Until a reply has matched, rttMin still holds its huge start value and the average would
    // divide by zero.
    if (rttCount > 0)
        std::snprintf(text, sizeof text, "replies %lld, rtt min %.3f avg %.3f max %.3f ms", replies,
                      rttMin, rttSum / static_cast<double>(rttCount), rttMax);
    else
        std::snprintf(text, sizeof text, "replies %lld", replies);
    return text;
}

void waitUntil(Link& link, double deadline) {
    for (;;) {
        link.drainReplies();
        const double left = deadline - monotonicSeconds();
        if (left <= 0.0)
            return;
        pollfd p{link.socketFd(), POLLIN, 0};
        // Rounding up avoids a busy loop of zero timeouts in the last millisecond: 0.4 ms left
        // becomes a wait of 1 ms.
        poll(&p, 1, static_cast<int>(std::ceil(left * 1000.0)));
    }
}
