#include "net/DatagramInbox.h"

#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

void signal(int fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(fd, &one, sizeof one);
}

void clear(int fd) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = read(fd, &count, sizeof count);
}

} // namespace

template <typename T>
DatagramInbox::Ring<T>::Ring(std::size_t size) : cells(new Cell[size]), mask(size - 1) {
    for (std::size_t i = 0; i < size; ++i)
        cells[i].sequence.store(i, std::memory_order_relaxed);
}

template <typename T> typename DatagramInbox::Ring<T>::Cell* DatagramInbox::Ring<T>::beginPush() {
    std::size_t pos = pushPos.load(std::memory_order_relaxed);
    for (;;) {
        Cell& cell = cells[pos & mask];
        const std::size_t sequence = cell.sequence.load(std::memory_order_acquire);
        const auto diff = static_cast<std::ptrdiff_t>(sequence - pos);
        if (diff == 0) {
            if (pushPos.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed))
                return &cell;
        } else if (diff < 0) {
            return nullptr; // the consumer has not freed this cell yet
        } else {
            pos = pushPos.load(std::memory_order_relaxed);
        }
    }
}

template <typename T> void DatagramInbox::Ring<T>::endPush(Cell* cell) {
    // A free cell's sequence is its position; a full one's, one more.
    const std::size_t pos = cell->sequence.load(std::memory_order_relaxed);
    cell->sequence.store(pos + 1, std::memory_order_release);
}

template <typename T> T* DatagramInbox::Ring<T>::front() {
    Cell& cell = cells[popPos & mask];
    if (cell.sequence.load(std::memory_order_acquire) != popPos + 1)
        return nullptr;
    return &cell.value;
}

template <typename T> void DatagramInbox::Ring<T>::pop() {
    Cell& cell = cells[popPos & mask];
    cell.sequence.store(popPos + mask + 1, std::memory_order_release);
    ++popPos;
}

DatagramInbox::DatagramInbox(std::size_t slots)
    : datagrams(std::make_unique<Ring<Entry>>(slots)),
      replies(std::make_unique<Ring<Reply>>(slots)),
      datagramEvent(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      replyEvent(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

DatagramInbox::~DatagramInbox() {
    close(datagramEvent);
    close(replyEvent);
}

bool DatagramInbox::push(std::uint64_t peer, const unsigned char* data, std::size_t length,
                         const sockaddr* from, socklen_t fromLength, double arrivalSeconds) {
    auto* cell = length <= StreamDatagram::maxSize ? datagrams->beginPush() : nullptr;
    if (!cell) {
        datagramsDropped.fetch_add(1);
        return false;
    }
    Entry* entry = &cell->value;
    std::memcpy(entry->bytes, data, length);
    entry->length = static_cast<long>(length);
    entry->fromLength = 0;
    if (from && fromLength <= static_cast<socklen_t>(sizeof entry->from)) {
        std::memcpy(&entry->from, from, fromLength);
        entry->fromLength = fromLength;
    }
    entry->arrivalSeconds = arrivalSeconds;
    entry->peer = peer;
    datagrams->endPush(cell);
    signal(datagramEvent);
    return true;
}

const DatagramInbox::Entry* DatagramInbox::frontDatagram() {
    return datagrams->front();
}
void DatagramInbox::popDatagram() {
    datagrams->pop();
}
void DatagramInbox::clearDatagramFd() const {
    clear(datagramEvent);
}
void DatagramInbox::clearReplyFd() const {
    clear(replyEvent);
}

bool DatagramInbox::pushReply(std::uint64_t peer, const unsigned char* reply) {
    auto* cell = replies->beginPush();
    if (!cell) {
        repliesDropped.fetch_add(1);
        return false;
    }
    cell->value.peer = peer;
    std::memcpy(cell->value.bytes, reply, sizeof cell->value.bytes);
    cell->value.refused = false;
    replies->endPush(cell);
    signal(replyEvent);
    return true;
}

bool DatagramInbox::pushRefusal(std::uint64_t peer) {
    auto* cell = replies->beginPush();
    if (!cell) {
        repliesDropped.fetch_add(1);
        return false;
    }
    cell->value.peer = peer;
    std::memset(cell->value.bytes, 0, sizeof cell->value.bytes);
    cell->value.refused = true;
    replies->endPush(cell);
    signal(replyEvent);
    return true;
}

bool DatagramInbox::popReply(Reply& out) {
    Reply* front = replies->front();
    if (!front)
        return false;
    out = *front;
    replies->pop();
    return true;
}
