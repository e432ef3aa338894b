/*
 * Remembers refused ids in a fixed pool whose entries sit in two structures at once: a doubly
 * linked list in refusal order and a hash table from id to entry index. note keeps both in step:
 * it finds or takes an entry, moves it to the newest end and hands back its flag. Once the pool is
 * full, the oldest entry has to leave the table under its old id before it takes the new one.
 */
#include "live/RefusedPhones.h"

#include <random>

namespace {

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

std::size_t bucketCount(std::size_t capacity) {
    // At least twice the capacity, so that an empty bucket ends the loops in find and eraseBucket,
    // and a power of two, so that a mask wraps the index. Capacity 3 gives 8.
    std::size_t n = 2;
    while (n < 2 * capacity)
        n <<= 1;
    return n;
}

std::uint64_t randomKey() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

} // namespace

// Capacity 0 becomes 1, so that note has an entry to reuse.
RefusedPhones::RefusedPhones(std::size_t c)
    : capacity(c < 1 ? 1 : c), key(randomKey()), entries(capacity),
      buckets(bucketCount(capacity), none) {}

std::size_t RefusedPhones::bucketOf(std::uint64_t id) const {
    return static_cast<std::size_t>(mix(id ^ key)) & (buckets.size() - 1);
}

std::size_t RefusedPhones::find(std::uint64_t id) const {
    std::size_t b = bucketOf(id);
    while (buckets[b] != none && entries[buckets[b]].id != id)
        b = (b + 1) & (buckets.size() - 1);
    return b;
}

void RefusedPhones::unlink(std::uint32_t e) {
    Entry& entry = entries[e];
    (entry.newer != none ? entries[entry.newer].older : newest) = entry.older;
    (entry.older != none ? entries[entry.older].newer : oldest) = entry.newer;
    entry.newer = entry.older = none;
}

void RefusedPhones::pushNewest(std::uint32_t e) {
    Entry& entry = entries[e];
    entry.older = newest;
    entry.newer = none;
    if (newest != none)
        entries[newest].newer = e;
    newest = e;
    if (oldest == none)
        oldest = e;
}

// Removes a bucket's entry from the table, moving later entries of its run
// back so that every lookup still finds them (no tombstones).
void RefusedPhones::eraseBucket(std::size_t bucket) {
    const std::size_t mask = buckets.size() - 1;
    buckets[bucket] = none;
    for (std::size_t next = (bucket + 1) & mask; buckets[next] != none; next = (next + 1) & mask) {
        const std::size_t home = bucketOf(entries[buckets[next]].id);
        // The entry may move to the hole when its home is not within
        // (hole, next], cyclically.
        const bool movable = ((next - home) & mask) >= ((next - bucket) & mask);
        // With mask 7, hole 2 and next 4, home 2 gives 2 >= 2 and moves; home 3 gives 1 >= 2 and
        // stays.
        if (movable) {
            buckets[bucket] = buckets[next];
            buckets[next] = none;
            bucket = next;
        }
    }
}

// The returned flag stands for this id only until a later call reuses its entry.
bool& RefusedPhones::note(std::uint64_t id) {
    std::size_t b = find(id);
    if (buckets[b] != none) {
        const std::uint32_t e = buckets[b];
        unlink(e);
        pushNewest(e);
        return entries[e].reported;
    }
    ++noted;
    std::uint32_t e;
    if (used < capacity) {
        e = static_cast<std::uint32_t>(used++);
    } else {
        // Forget the least recently refused id; its entry takes the new one.
        e = oldest;
        unlink(e);
        eraseBucket(find(entries[e].id));
        // The erasure may have shifted entries, so the bucket found at the top may be outdated.
        b = find(id);
    }
    entries[e].id = id;
    entries[e].reported = false;
    buckets[b] = e;
    pushNewest(e);
    return entries[e].reported;
}
