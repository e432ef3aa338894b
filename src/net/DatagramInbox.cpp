/*
 * Carries datagrams to one thread and replies back through two rings, each paired with an eventfd.
 * A producer fills a claimed slot in place, commits it and then signals; the reader clears the
 * event before emptying the ring, so an entry pushed meanwhile leaves the event set. The three
 * kinds of reply share queueReply() and are told apart by their flags.
 */
#include "net/DatagramInbox.h"

#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// The non-blocking write can fail when the counter is at its limit, but the descriptor is then
// readable already, so the result is ignored.
void signal(int fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(fd, &one, sizeof one);
}

// One read resets the counter to zero however many signals it gathered; with none pending it
// returns at once.
void clear(int fd) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = read(fd, &count, sizeof count);
}

} // namespace

DatagramInbox::DatagramInbox(std::size_t slots)
    : datagrams(slots), replies(slots), datagramEvent(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      replyEvent(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

DatagramInbox::~DatagramInbox() {
    close(datagramEvent);
    close(replyEvent);
}

bool DatagramInbox::push(std::uint64_t peer, const unsigned char* data, std::size_t length,
                         const sockaddr* from, socklen_t fromLength, double arrivalSeconds,
                         bool wantsReply) {
    {
        std::lock_guard<std::mutex> lock(pushing);
        // The length is tested first, so an oversized datagram claims no slot.
        Entry* entry = length <= StreamDatagram::maxSize ? datagrams.claim() : nullptr;
        if (!entry) {
            datagramsDropped.fetch_add(1);
            return false;
        }
        std::memcpy(entry->bytes, data, length);
        entry->length = static_cast<long>(length);
        // Slots are reused, so this is zeroed first: an absent or oversized address leaves 0 and
        // the datagram is still queued.
        entry->fromLength = 0;
        if (from && fromLength <= static_cast<socklen_t>(sizeof entry->from)) {
            std::memcpy(&entry->from, from, fromLength);
            entry->fromLength = fromLength;
        }
        entry->arrivalSeconds = arrivalSeconds;
        entry->peer = peer;
        entry->wantsReply = wantsReply;
        datagrams.commit(1);
    }
    signal(datagramEvent);
    return true;
}

void DatagramInbox::clearDatagramFd() const {
    clear(datagramEvent);
}
void DatagramInbox::clearReplyFd() const {
    clear(replyEvent);
}

bool DatagramInbox::pushReply(std::uint64_t peer, const unsigned char* reply, int singer) {
    Reply r;
    r.peer = peer;
    r.singer = singer;
    std::memcpy(r.bytes, reply, sizeof r.bytes);
    return queueReply(r);
}

bool DatagramInbox::pushRefusal(std::uint64_t peer) {
    Reply r;
    r.peer = peer;
    r.refused = true;
    return queueReply(r);
}

bool DatagramInbox::pushTaken(std::uint64_t peer, int singer) {
    Reply r;
    r.peer = peer;
    r.singer = singer;
    r.taken = true;
    return queueReply(r);
}

bool DatagramInbox::queueReply(const Reply& reply) {
    if (!replies.push(reply)) {
        repliesDropped.fetch_add(1);
        return false;
    }
    signal(replyEvent);
    return true;
}

bool DatagramInbox::popReply(Reply& out) {
    return replies.pop(out);
}
