#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <sys/socket.h>

#include "live/LiveContext.h"
#include "live/RefusedPhones.h"
#include "net/PhoneAddress.h"

struct StreamDatagram;
class Singer;

// Which singer a stream datagram belongs to: finds the singer bound to its
// phone or binds an unknown phone to a free or stale singer (loading the
// phone's saved settings, the --gain override, the reverb post, host text
// and the binding line), then stamps lastSeen, writes the samples to the
// singer's jitter buffer and records slot 0. A binding belongs to the
// sender's IP address: the same phone id from another address is dropped
// while the bound address is heard, and takes the singer over after
// PhoneAddress::holdMs of its silence. Receiver thread only, unless a function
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

    // Receiver thread. The route of Receiver: returns the slot of the singer
    // that took the datagram, which is its reply lane; when none did,
    // Receiver::turnedAway if no singer was free for its phone, else -1
    // (another address's datagram for a bound phone). For a bound
    // phone this allocates nothing and takes no lock. Binding reads the
    // settings store's copy without waiting; while the store has not read
    // the database yet (or another thread holds the copy), the singer goes
    // ahead with the values its cells hold and the main thread applies the
    // saved ones later.
    int route(const StreamDatagram& datagram, double arrivalSeconds, const sockaddr* from,
              socklen_t fromLength);

    // Main thread (any thread but the audio thread): frees the singer in
    // `slot` from phone `phoneId`, as if the phone had been silent for
    // staleMs: the next phone that looks for a singer may take it, and until
    // one does, the phone sings on in it (and may come back to it). Nothing
    // happens when the singer is no longer that phone's.
    static void release(LiveContext& ctx, std::int64_t slot, std::uint64_t phoneId);

    // Whether a new phone may take this singer now: no phone is bound, the
    // bound one has been silent for longer than staleMs, or the host freed
    // it (freedId, the slot's LiveContext::freed, names the bound phone).
    // The one rule for the router and for the views that show a free singer.
    static bool takesNewPhone(std::uint64_t boundId, std::int64_t lastSeenMs, std::uint64_t freedId,
                              std::int64_t nowMs) {
        return boundId == 0 || nowMs - lastSeenMs > staleMs || (freedId != 0 && freedId == boundId);
    }

    static constexpr std::int64_t staleMs = 30000;          // a silent phone's singer may be taken
    static constexpr std::int64_t refusalIntervalMs = 1000; // at most one refusal line per second
    // Refused phones each get a line of their own up to refusalsNamed
    // distinct ones; after that, one line a minute counts the new ones.
    // The refusedRemembered most recently refused are remembered.
    static constexpr std::uint64_t refusalsNamed = 4096;
    static constexpr std::size_t refusedRemembered = 16384;
    static constexpr std::chrono::milliseconds refusalSummaryInterval{60000};
    // How often the main thread tries again to apply a bound phone's saved
    // settings that the store could not give at the binding.
    static constexpr std::chrono::milliseconds settingsRetry{100};

  private:
    Singer* bind(std::uint64_t phoneId, std::int64_t nowMs, const PhoneAddress& address,
                 const sockaddr* from, socklen_t fromLength);
    void refuse(std::uint64_t phoneId, std::int64_t nowMs, const sockaddr* from,
                socklen_t fromLength);
    // Main thread: the line that counts the refused phones not named.
    void printRefusalSummary();
    // Main thread: the saved settings of phoneId for the singer in slot,
    // once the store has them; tries again after settingsRetry until then,
    // and gives up when the singer has been bound again meanwhile.
    void applySavedSettings(std::int64_t slot, std::uint64_t phoneId, std::uint64_t binding);

    LiveContext& ctx;
    const Post post;
    const OnRefusal onRefusal;
    std::array<PhoneAddress, singerCount> addresses{}; // the address each slot is bound to
    std::array<std::atomic<std::uint64_t>, singerCount> bindings{}; // bindings so far, per slot
    // Taken by the receiver thread to count a new binding and by the main
    // thread to check a binding and write its late-loaded values, so that
    // those values never land on a singer bound again in between.
    std::mutex rebinding;
    // Refused phone ids; reported: named in a line, or counted for a summary.
    RefusedPhones refused{refusedRemembered};
    std::int64_t lastRefusalMs = 0;
    bool refusedBefore = false;
    // Refused phones not named since the last summary line (receiver →
    // main); the first of them posts the next summary.
    std::atomic<std::int64_t> unnamedRefusals{0};
};
