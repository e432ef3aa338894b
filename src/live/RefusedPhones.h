#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The phone ids refused most recently, at most `capacity` of them, each with
// a flag that says whether it has been reported. A new id, when the set is
// full, takes the place of the least recently refused one. All memory is
// taken at construction: a hash table with linear probing over a pool of
// entries kept in refusal order.
class RefusedPhones {
  public:
    explicit RefusedPhones(std::size_t capacity);

    // Receiver thread. No allocation, no lock, no system call. Notes a
    // refusal of `id`, now the most recent one, and returns its flag (false
    // for an id that was not remembered), which the caller may set.
    bool& note(std::uint64_t id);

    // Distinct ids noted so far, forgotten ones included (each time one
    // comes back after it was forgotten, it counts again).
    std::uint64_t distinct() const { return noted; }

  private:
    static constexpr std::uint32_t none = 0xffffffffu;
    struct Entry {
        std::uint64_t id = 0;
        std::uint32_t newer = none, older = none;
        bool reported = false;
    };
    std::size_t bucketOf(std::uint64_t id) const;
    std::size_t find(std::uint64_t id) const; // bucket holding id, or the empty one where it goes
    void unlink(std::uint32_t e);
    void pushNewest(std::uint32_t e);
    void eraseBucket(std::size_t bucket);

    const std::size_t capacity;
    const std::uint64_t key; // hash key, so that chosen ids cannot pile up in one run of buckets
    std::vector<Entry> entries;
    std::vector<std::uint32_t> buckets; // entry index or none; twice the capacity or more
    std::size_t used = 0;
    std::uint32_t newest = none, oldest = none;
    std::uint64_t noted = 0;
};
