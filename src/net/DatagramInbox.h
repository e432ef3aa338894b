#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <sys/socket.h>

#include "base/SpscRing.h"
#include "net/StreamDatagram.h"

// Stream datagrams that come to the receiver by another road than its UDP
// socket (the web phones' data channels), with the sender's address and the
// arrival time taken where they came in, and the 4-byte replies that go back
// the same road. Two bounded rings (SpscRing): datagrams from any number of
// producer threads, which take turns through a mutex held for the copy
// alone, to the receiver thread, which never waits for them; replies from
// the receiver thread to one consumer, lock-free at both ends. Each ring
// has an eventfd that a push makes readable, so that the receiver thread
// sleeps in one poll on its socket and this inbox, and the consumer's event
// loop watches the other. A full ring drops what is pushed and counts it,
// as a full socket buffer would.
class DatagramInbox {
  public:
    // One datagram as it came in: its bytes (aligned for floats, as the
    // receive buffer is), the sender's address and the arrival time.
    struct Entry {
        alignas(float) unsigned char bytes[StreamDatagram::maxSize];
        long length = 0;
        sockaddr_storage from{};
        socklen_t fromLength = 0;
        double arrivalSeconds = 0.0;
        std::uint64_t peer = 0; // who the reply goes to, the producer's own token
        bool wantsReply = true; // false: the sender takes no 4-byte replies (a refusal it does)
    };
    struct Reply {
        std::uint64_t peer = 0;
        unsigned char bytes[StreamDatagram::replySize] = {};
        bool refused = false; // no reply: the peer's phone was turned away (no free singer)
        bool taken = false;   // no reply: a singer took the peer's datagram (told once)
        int singer = -1;      // the slot of the singer that took it (reply or taken), else -1
    };

    // `slots` datagrams and replies at most waiting at once.
    explicit DatagramInbox(std::size_t slots = 32);
    ~DatagramInbox();
    DatagramInbox(const DatagramInbox&) = delete;
    DatagramInbox& operator=(const DatagramInbox&) = delete;

    // Any thread but the receiver's. Copies `length` bytes (at most
    // StreamDatagram::maxSize) under the producers' mutex and writes the
    // eventfd. False when the ring is full or the datagram too long: it is
    // dropped and counted.
    bool push(std::uint64_t peer, const unsigned char* data, std::size_t length,
              const sockaddr* from, socklen_t fromLength, double arrivalSeconds,
              bool wantsReply = true);
    // Receiver thread. Lock-free: calls handle(const Entry&) for every
    // datagram waiting, in the order they were pushed, and clears the
    // eventfd first so that a push during the call wakes the next poll.
    template <typename Handle> void drain(Handle&& handle);

    // Receiver thread. Lock-free: queues a reply for `peer`, from the singer
    // in `singer`'s slot; false (dropped and counted) when the ring is full.
    bool pushReply(std::uint64_t peer, const unsigned char* reply, int singer = -1);
    // Receiver thread. Lock-free: tells `peer` that its phone was turned
    // away (a Reply with `refused` set); false (dropped and counted) when
    // the ring is full.
    bool pushRefusal(std::uint64_t peer);
    // Receiver thread. Lock-free: tells `peer` that the singer in `singer`'s
    // slot took its datagram (a Reply with `taken` set), for a peer that gets
    // no reply; false (dropped and counted) when the ring is full.
    bool pushTaken(std::uint64_t peer, int singer = -1);
    // The replies' one consumer. Lock-free: the next reply, false when none.
    bool popReply(Reply& out);

    // Readable while datagrams (datagramFd) or replies (replyFd) may wait.
    int datagramFd() const { return datagramEvent; }
    int replyFd() const { return replyEvent; }
    // Consumer of replies: clears replyFd before it pops them all.
    void clearReplyFd() const;

    std::uint64_t droppedDatagrams() const { return datagramsDropped.load(); }
    std::uint64_t droppedReplies() const { return repliesDropped.load(); }

  private:
    bool queueReply(const Reply& reply);
    void clearDatagramFd() const;

    SpscRing<Entry> datagrams; // producer: whoever holds `pushing`
    std::mutex pushing;
    SpscRing<Reply> replies;
    int datagramEvent = -1;
    int replyEvent = -1;
    std::atomic<std::uint64_t> datagramsDropped{0};
    std::atomic<std::uint64_t> repliesDropped{0};
};

template <typename Handle> void DatagramInbox::drain(Handle&& handle) {
    clearDatagramFd();
    while (const Entry* entry = datagrams.front()) {
        handle(*entry);
        datagrams.release(1);
    }
}
