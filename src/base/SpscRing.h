#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <span>

// The program's one bounded lock-free ring from one producer thread to one
// consumer thread: samples and bytes in bulk, events and datagrams one at a
// time. Its capacity is fixed when it is made, and all of its slots are
// allocated and value-initialised then (every page written once), so that
// neither side ever allocates or takes a page fault in it. Each side
// advances only its own position, published with a release store and read
// by the other side with an acquire load; a slot is the producer's until it
// commits it and the consumer's until it releases it. A full ring takes
// nothing: what does not fit is the caller's to drop and count.
//
// T is default-constructible and copyable. "Producer" and "consumer" are
// roles, not threads: each role is one thread at a time. Callers in several
// threads need an order between them (a mutex, a join) that hands the role
// on, as DatagramInbox's producers do.
template <typename T> class SpscRing {
  public:
    // Free slots or queued items in at most two pieces: from the position
    // on to the ring's end, then from its start.
    template <typename U> struct Pieces {
        std::span<U> first;
        std::span<U> second;
        std::size_t size() const { return first.size() + second.size(); }
    };

    // Not real-time (allocates). Room for `capacity` items (at least one).
    explicit SpscRing(std::size_t capacity)
        : slotCount(std::max<std::size_t>(capacity, 1)), data(std::make_unique<T[]>(slotCount)) {}
    SpscRing(const SpscRing&) = delete;
    SpscRing& operator=(const SpscRing&) = delete;

    // Any thread.
    std::size_t capacity() const { return slotCount; }
    // Any thread. Items queued now (the other side may change that the
    // moment after).
    std::size_t size() const {
        const std::size_t t = tail.load(std::memory_order_acquire);
        return head.load(std::memory_order_acquire) - t;
    }
    bool empty() const { return size() == 0; }

    // Producer. Wait-free: no allocation, no lock, no system call. The free
    // slots; write a prefix of them, then commit its length.
    Pieces<T> writable() {
        const std::size_t h = head.load(std::memory_order_relaxed);
        return split(writeAt, slotCount - (h - tail.load(std::memory_order_acquire)));
    }
    // Producer. Wait-free. Hands the next n written slots to the consumer
    // (n no more than writable() showed).
    void commit(std::size_t n) {
        head.store(head.load(std::memory_order_relaxed) + n, std::memory_order_release);
        writeAt = wrap(writeAt + n);
    }
    // Producer. Wait-free. The next free slot to fill in place and
    // commit(1); null when the ring is full.
    T* claim() {
        const std::span<T> room = writable().first;
        return room.empty() ? nullptr : room.data();
    }
    // Producer. Wait-free. Copies one item in; false (nothing written) when
    // the ring is full.
    bool push(const T& item) {
        T* slot = claim();
        if (slot == nullptr)
            return false;
        *slot = item;
        commit(1);
        return true;
    }
    // Producer. Wait-free. Copies all of `items` in, or nothing (false)
    // when fewer slots are free.
    bool write(std::span<const T> items) {
        const Pieces<T> room = writable();
        if (room.size() < items.size())
            return false;
        const std::size_t first = std::min(items.size(), room.first.size());
        std::copy_n(items.begin(), first, room.first.begin());
        std::copy(items.begin() + static_cast<std::ptrdiff_t>(first), items.end(),
                  room.second.begin());
        commit(items.size());
        return true;
    }

    // Consumer. Wait-free: no allocation, no lock, no system call. The
    // queued items, oldest first; read a prefix of them, then release its
    // length.
    Pieces<const T> readable() const {
        const std::size_t t = tail.load(std::memory_order_relaxed);
        const Pieces<T> queued = split(readAt, head.load(std::memory_order_acquire) - t);
        return {queued.first, queued.second};
    }
    // Consumer. Wait-free. Frees the oldest n items (n no more than
    // readable() showed) for the producer.
    void release(std::size_t n) {
        tail.store(tail.load(std::memory_order_relaxed) + n, std::memory_order_release);
        readAt = wrap(readAt + n);
    }
    // Consumer. Wait-free. The oldest item, to read in place and
    // release(1); null when the ring is empty.
    const T* front() const {
        const std::span<const T> queued = readable().first;
        return queued.empty() ? nullptr : queued.data();
    }
    // Consumer. Wait-free. Takes the oldest item; false when empty.
    bool pop(T& out) {
        const T* item = front();
        if (item == nullptr)
            return false;
        out = *item;
        release(1);
        return true;
    }
    // Consumer. Wait-free. Takes the oldest items, as many as there are up
    // to out.size(), and returns how many.
    std::size_t read(std::span<T> out) {
        const Pieces<const T> queued = readable();
        const std::size_t n = std::min(out.size(), queued.size());
        const std::size_t first = std::min(n, queued.first.size());
        std::copy_n(queued.first.begin(), first, out.begin());
        std::copy_n(queued.second.begin(), n - first,
                    out.begin() + static_cast<std::ptrdiff_t>(first));
        release(n);
        return n;
    }
    // Consumer. Wait-free. Drops everything queued; returns how many items.
    std::size_t clear() {
        const std::size_t h = head.load(std::memory_order_acquire);
        const std::size_t t = tail.load(std::memory_order_relaxed);
        tail.store(h, std::memory_order_release);
        readAt = wrap(readAt + (h - t));
        return h - t;
    }

  private:
    // `count` slots from slot `index` on, across the ring's end.
    Pieces<T> split(std::size_t index, std::size_t count) const {
        const std::size_t first = std::min(count, slotCount - index);
        return {{data.get() + index, first}, {data.get(), count - first}};
    }
    // An index moved on by at most the capacity, back into the ring.
    std::size_t wrap(std::size_t index) const {
        return index >= slotCount ? index - slotCount : index;
    }

    const std::size_t slotCount; // not "slots": Qt makes that a macro
    const std::unique_ptr<T[]> data;
    // Items ever committed and ever released, both only growing. (Side by
    // side: the program's rings pass a block, a datagram or an event at a
    // time, and on cache lines of their own the audio thread's push into
    // RecordRing measured slower, not faster.)
    std::atomic<std::size_t> head{0};
    std::atomic<std::size_t> tail{0};
    // Where they stand in the ring, each side's own (no division per call).
    std::size_t writeAt = 0; // producer: head modulo the capacity
    std::size_t readAt = 0;  // consumer: tail modulo the capacity
};
