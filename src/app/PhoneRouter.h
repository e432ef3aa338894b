#pragma once

#include <cstdint>
#include <functional>
#include <sys/socket.h>

struct LiveContext;
struct StreamDatagram;
class Singer;

// Which singer a stream datagram belongs to: finds the singer bound to its
// phone or binds an unknown phone to a free or stale singer (loading the
// phone's saved settings, the --gain override, the reverb post, host text
// and the binding line), then stamps lastSeen, writes the samples to the
// singer's jitter buffer and records slot 0. Receiver thread only.
class PhoneRouter {
  public:
    // postReverb hands a singer's applyReverb() to the main thread; it is
    // called once per binding and must not wait for the main thread.
    PhoneRouter(LiveContext& ctx, std::function<void(Singer&)> postReverb);

    // Receiver thread. The route of Receiver: returns true when a singer took
    // the datagram. For a bound phone this allocates nothing and takes no
    // lock; binding reads the settings store, which may wait (see
    // docs/threads.md).
    bool route(const StreamDatagram& datagram, double arrivalSeconds, const sockaddr* from,
               socklen_t fromLength);

    static constexpr std::int64_t staleMs = 30000; // a silent phone's singer may be taken

  private:
    Singer* bind(std::uint64_t phoneId, std::int64_t nowMs, const sockaddr* from,
                 socklen_t fromLength);

    LiveContext& ctx;
    std::function<void(Singer&)> postReverb;
};
