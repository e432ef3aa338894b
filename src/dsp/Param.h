#pragma once

#include <atomic>
#include <bit>
#include <cstdint>

// One float setting shared between threads without a lock: the value lives
// as the bit pattern of an atomic 32-bit cell. Relaxed ordering is enough,
// because no reader relies on ordering between a cell and other memory.
// Any thread; wait-free.
class Param {
  public:
    explicit Param(float initial) : bits(std::bit_cast<std::uint32_t>(initial)) {}
    Param(const Param&) = delete;
    Param& operator=(const Param&) = delete;

    float get() const { return std::bit_cast<float>(bits.load(std::memory_order_relaxed)); }
    void set(float v) { bits.store(std::bit_cast<std::uint32_t>(v), std::memory_order_relaxed); }
    // Returns the old value and stores v in one atomic step (meter readers).
    float exchange(float v) {
        return std::bit_cast<float>(
            bits.exchange(std::bit_cast<std::uint32_t>(v), std::memory_order_relaxed));
    }

  private:
    std::atomic<std::uint32_t> bits;
};
