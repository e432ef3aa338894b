#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <sys/socket.h>

#include "net/DatagramInbox.h"
#include "net/StreamDatagram.h"

// The program's only network input: one UDP socket, the receiver thread's
// loop around it and the replies to the phones. It parses each datagram and
// hands it, with its one arrival time, to a route that decides which singer
// it belongs to; the socket side knows nothing about singers.
class Receiver {
  public:
    struct Setup {
        std::uint16_t port = 50505;                     // UDP port, dual-stack IPv6
        double sampleRate = StreamDatagram::streamRate; // streams at other rates are refused
        bool lowLatencyWifi = true; // mark the traffic as voice and reply to phones
        // Taken before a bind failure ends the process, so that the process
        // never ends while its holder is inside a call that must not be cut
        // short (the audio engine's JACK calls). None when null.
        std::mutex* exitGate = nullptr;
        // Datagrams that come by another road (the web phones' data
        // channels): handled on this thread exactly as the socket's, their
        // replies queued back to the inbox. None when null.
        DatagramInbox* inbox = nullptr;
    };
    // Receiver thread. Takes a datagram that passed the checks; returns the
    // reply lane of whoever took it (0 to replyLanes - 1, each lane with a
    // reply budget of its own: the router gives every singer one), or a
    // negative value when nobody took it: turnedAway when its phone was
    // turned away for want of room. Called once per datagram; allocates
    // nothing and takes no lock for a phone it already knows.
    using Route = std::function<int(const StreamDatagram& datagram, double arrivalSeconds,
                                    const sockaddr* from, socklen_t fromLength)>;

    Receiver(const Setup& setup, Route route);

    // Receiver thread. One datagram of `length` bytes (negative for a failed
    // receive) that arrived at arrivalSeconds from `from`: checks it, prints
    // the sample-rate message once, routes it, and returns true when the
    // 4-byte reply is due now (the caller sends it to `from`): at most once
    // per replyInterval for each lane, so that a sender that floods its lane
    // takes no other lane's replies.
    bool handle(const unsigned char* data, long length, double arrivalSeconds, const sockaddr* from,
                socklen_t fromLength);

    // Receiver thread: every datagram waiting in setup.inbox (not null),
    // handled as the socket's; a due reply, the notice that a singer took a
    // peer's datagram (once per peer and singer, each with the singer's
    // slot) and a refusal go back through the inbox.
    void drainInbox();

    // The body of the receiver thread: raises its priority, opens the
    // socket on setup.port and receives for ever, from the socket and from
    // setup.inbox. A bind failure prints its
    // line and ends the process with status 1.
    [[noreturn]] void run();

    // A route's answer for a phone turned away (no free singer). A sender
    // that came through the inbox is told so, at most once per
    // replyInterval for all of them together (the UDP phones are not: their
    // datagram has no such reply).
    static constexpr int turnedAway = -2;
    static constexpr double replyInterval = 0.05; // seconds, for each lane
    static constexpr std::size_t replyLanes = 8;  // the most lanes a route may use

  private:
    const Setup setup;
    const Route route;
    std::array<double, replyLanes> lastReply{}; // arrival time of each lane's last reply
    bool rateWarned = false;
    bool lastTurnedAway = false; // the last handled datagram's phone was turned away
    int lastLane = -1;           // the lane of the singer that took it, -1 when none did
    // The inbox peer last told, for each lane, that the lane's singer took
    // its datagram (a reply or the notice that says so): each peer is told
    // once for its singer, so that it may take it as its own (its nickname)
    // and show its guest which singer it is; a peer turned away is told
    // again when a singer takes it.
    std::array<std::uint64_t, replyLanes> toldTaken{};
    double lastRefusal = -1.0; // arrival time of the last refusal told through the inbox
};
