#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <sys/socket.h>

#include "app/LiveContext.h"

struct StreamDatagram;
class Singer;

// Which singer a stream datagram belongs to: finds the singer bound to its
// phone or binds an unknown phone to a free or stale singer (loading the
// phone's saved settings, the --gain override, the reverb post, host text
// and the binding line), then stamps lastSeen, writes the samples to the
// singer's jitter buffer and records slot 0. A binding belongs to the
// sender's IP address: the same phone id from another address is dropped
// while the bound address is heard, and takes the singer over after
// addressHoldMs of its silence. Receiver thread only, unless a function
// says otherwise.
class PhoneRouter {
  public:
    // Hands a task to the main thread, to run after `delay` (zero: as soon as
    // it can). Called on the receiver thread (zero delay only) and on the
    // main thread; must not wait for the main thread.
    using Post = std::function<void(std::function<void()> task, std::chrono::milliseconds delay)>;

    // A phone turned away for want of a free or stale singer, as its line
    // "no free singer for phone <hex id> from <host>" says.
    struct Refusal {
        std::uint64_t phoneId = 0;
        std::string host;
        std::int64_t atMs = 0; // arrival clock (ArrivalClock), whole milliseconds
    };
    // Receiver thread, once for each refusal line, right after printing it.
    // Must not wait for the main thread (post the refusal there).
    using OnRefusal = std::function<void(const Refusal&)>;

    PhoneRouter(LiveContext& ctx, Post post, OnRefusal onRefusal = {});

    // Receiver thread. The route of Receiver: returns true when a singer took
    // the datagram. For a bound phone this allocates nothing and takes no
    // lock. Binding reads the settings store's copy without waiting; while
    // the store has not read the database yet (or another thread holds the
    // copy), the singer goes ahead with the values its cells hold and the
    // main thread applies the saved ones later.
    bool route(const StreamDatagram& datagram, double arrivalSeconds, const sockaddr* from,
               socklen_t fromLength);

    static constexpr std::int64_t staleMs = 30000;      // a silent phone's singer may be taken
    static constexpr std::int64_t addressHoldMs = 2000; // a bound address keeps its phone id
    static constexpr std::int64_t refusalIntervalMs = 1000; // at most one refusal line per second
    // How often the main thread tries again to apply a bound phone's saved
    // settings that the store could not give at the binding.
    static constexpr std::chrono::milliseconds settingsRetry{100};

  private:
    // An IP address (IPv4 as its IPv6-mapped form) with its scope; the port
    // is not part of it.
    struct Address {
        std::array<unsigned char, 16> bytes{};
        std::uint32_t scope = 0;
        bool known = false;
        bool operator==(const Address&) const = default;
    };
    static Address addressOf(const sockaddr* from, socklen_t fromLength);

    Singer* bind(std::uint64_t phoneId, std::int64_t nowMs, const Address& address,
                 const sockaddr* from, socklen_t fromLength);
    void refuse(std::uint64_t phoneId, std::int64_t nowMs, const sockaddr* from,
                socklen_t fromLength);
    // Main thread: the saved settings of phoneId for the singer in slot,
    // once the store has them; tries again after settingsRetry until then,
    // and gives up when the singer has been bound again meanwhile.
    void applySavedSettings(std::int64_t slot, std::uint64_t phoneId, std::uint64_t binding);

    LiveContext& ctx;
    const Post post;
    const OnRefusal onRefusal;
    std::array<Address, singerCount> addresses{};           // the address each slot is bound to
    std::array<std::atomic<std::uint64_t>, singerCount> bindings{}; // bindings so far, per slot
    // Taken by the receiver thread to count a new binding and by the main
    // thread to check a binding and write its late-loaded values, so that
    // those values never land on a singer bound again in between.
    std::mutex rebinding;
    std::array<std::uint64_t, 64> refused{}; // phone ids that got a refusal line (most recent 64)
    std::size_t refusedNext = 0;
    std::int64_t lastRefusalMs = 0;
    bool refusedBefore = false;
};
