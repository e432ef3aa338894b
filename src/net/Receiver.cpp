#include "net/Receiver.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "net/ArrivalClock.h"

namespace {

void setIntOption(int fd, int level, int name, int value) {
    setsockopt(fd, level, name, &value, sizeof value);
}

// The receiver only hands packets to the jitter buffers; it runs below
// JACK's real-time threads (priority 10 by default) so that audio always
// preempts it. Without the right to real-time scheduling it keeps the
// default policy.
void raiseThreadPriority() {
    sched_param param{};
    param.sched_priority = 5;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

} // namespace

Receiver::Receiver(const Setup& s, Route r) : setup(s), route(std::move(r)) {}

bool Receiver::handle(const unsigned char* data, long length, double arrivalSeconds,
                      const sockaddr* from, socklen_t fromLength) {
    lastTurnedAway = false;
    lastLane = -1;
    StreamDatagram datagram;
    switch (StreamDatagram::parse(data, length, setup.sampleRate, datagram)) {
    case StreamDatagram::Fault::none:
        break;
    case StreamDatagram::Fault::wrongRate:
        if (!rateWarned) {
            std::printf("ignoring stream at %u Hz (need %lld)\n", datagram.header.rate,
                        static_cast<long long>(setup.sampleRate));
            rateWarned = true;
        }
        return false;
    case StreamDatagram::Fault::tooShort:
    case StreamDatagram::Fault::noPhoneId:
        return false;
    }
    // A header-only datagram binds or keeps a phone alive; only one with
    // samples can earn a reply.
    const int lane = route(datagram, arrivalSeconds, from, fromLength);
    lastTurnedAway = lane == turnedAway;
    lastLane = lane >= 0 && static_cast<std::size_t>(lane) < replyLanes ? lane : -1;
    if (lane < 0 || static_cast<std::size_t>(lane) >= replyLanes || datagram.payloadBytes == 0)
        return false;
    double& last = lastReply[static_cast<std::size_t>(lane)];
    if (setup.lowLatencyWifi && arrivalSeconds - last >= replyInterval) {
        last = arrivalSeconds;
        return true;
    }
    return false;
}

void Receiver::drainInbox() {
    DatagramInbox* inbox = setup.inbox;
    inbox->drain([&](const DatagramInbox::Entry& e) {
        const bool due = handle(e.bytes, e.length, e.arrivalSeconds,
                                reinterpret_cast<const sockaddr*>(&e.from), e.fromLength);
        // The first datagram of a peer that a singer takes is told to it, by
        // its reply or else by a notice, with the singer's slot.
        std::uint64_t* told =
            lastLane >= 0 ? &toldTaken[static_cast<std::size_t>(lastLane)] : nullptr;
        if (due && e.wantsReply) {
            if (inbox->pushReply(e.peer, e.bytes, lastLane))
                *told = e.peer;
        } else if (told && *told != e.peer) {
            if (inbox->pushTaken(e.peer, lastLane))
                *told = e.peer;
        } else if (lastTurnedAway) {
            // A peer turned away has lost any singer it had: it is told
            // again when one takes it, whichever.
            for (std::uint64_t& t : toldTaken)
                if (t == e.peer)
                    t = 0;
        }
        if (lastTurnedAway &&
            (lastRefusal < 0.0 || e.arrivalSeconds - lastRefusal >= replyInterval)) {
            lastRefusal = e.arrivalSeconds;
            inbox->pushRefusal(e.peer);
        }
    });
}

void Receiver::run() {
    raiseThreadPriority();

    const int fd = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    setIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
    // No SO_REUSEADDR: on Linux it would let a second socket (another
    // receiver, or any local user's) bind the same UDP port and take the
    // phones' datagrams. A second receiver gets the bind failure instead.
    if (setup.lowLatencyWifi) {
        // Interactive voice: DSCP EF in the traffic class of IPv6 packets and
        // the TOS byte of IPv4 ones, and the voice priority for the local
        // queueing discipline and Wi-Fi access category.
        setIntOption(fd, IPPROTO_IPV6, IPV6_TCLASS, 0xB8);
        setIntOption(fd, IPPROTO_IP, IP_TOS, 0xB8);
        setIntOption(fd, SOL_SOCKET, SO_PRIORITY, 6);
    }

    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(setup.port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::printf("bind :%u failed: %s\n", static_cast<unsigned>(setup.port),
                    std::strerror(errno));
        // End the process from here without running the other threads'
        // static destructors under their feet, but not while the exit gate's
        // holder is inside a call that must not be cut short.
        std::fflush(nullptr);
        if (setup.exitGate != nullptr)
            setup.exitGate->lock();
        _exit(1);
    }

    // Floats, so that the samples after the 16-byte header are aligned.
    auto buffer = std::make_unique<float[]>(StreamDatagram::maxSize / sizeof(float));
    auto* bytes = reinterpret_cast<unsigned char*>(buffer.get());
    sockaddr_storage source{};
    DatagramInbox* inbox = setup.inbox;
    pollfd waits[2] = {{fd, POLLIN, 0}, {inbox ? inbox->datagramFd() : -1, POLLIN, 0}};
    for (;;) {
        if (inbox) {
            // Sleeps until the socket or the inbox has something; the
            // socket's datagram is taken at once, so the arrival time stays
            // the one right after the receive.
            waits[0].revents = waits[1].revents = 0;
            if (poll(waits, 2, -1) <= 0)
                continue;
            if (waits[1].revents != 0)
                drainInbox();
            if (waits[0].revents == 0)
                continue;
        }
        socklen_t sourceLength = 128;
        const ssize_t length = recvfrom(fd, bytes, StreamDatagram::maxSize, 0,
                                        reinterpret_cast<sockaddr*>(&source), &sourceLength);
        const double arrival = ArrivalClock::nowSeconds();
        if (handle(bytes, static_cast<long>(length), arrival,
                   reinterpret_cast<const sockaddr*>(&source), sourceLength))
            sendto(fd, bytes, StreamDatagram::replySize, 0,
                   reinterpret_cast<const sockaddr*>(&source), sourceLength);
    }
}
