#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <sys/socket.h>

struct LiveContext;
class Singer;

// The handling of one stream datagram, apart from the socket so that it can
// be driven directly (tests, benchmarks). Receiver thread only.
class Receiver {
  public:
    // postReverb hands a singer's applyReverb() to the main thread; it is
    // called once per binding and must not wait for the main thread.
    Receiver(LiveContext& ctx, std::function<void(Singer&)> postReverb);

    // One datagram of `length` bytes (negative for a failed receive) that
    // arrived at arrivalSeconds from `from`. Binds an unknown phone, writes
    // the samples, records slot 0, and returns true when the 4-byte reply is
    // due now (the caller sends it to `from`). For a bound phone this
    // allocates nothing and takes no lock.
    bool handle(const unsigned char* data, long length, double arrivalSeconds, const sockaddr* from,
                socklen_t fromLength);

    static constexpr long bufferSize = 65536;
    static constexpr long headerSize = 16;
    static constexpr double replyInterval = 0.05;  // seconds, across all phones
    static constexpr std::int64_t staleMs = 30000; // a silent phone's singer may be taken

  private:
    Singer* bind(std::uint64_t phoneId, std::int64_t nowMs, const sockaddr* from,
                 socklen_t fromLength);

    LiveContext& ctx;
    std::function<void(Singer&)> postReverb;
    double lastReply = 0.0;
    bool rateWarned = false;
};

// The same monotonic clock as Singer::nowMs(), in seconds. Any thread.
double arrivalClockSeconds();

// The body of the receiver thread: opens the UDP socket on ctx.run.port
// (dual-stack IPv6), then receives for ever. A bind failure prints its line
// and ends the process with status 1.
[[noreturn]] void receiverLoop(LiveContext& ctx, std::function<void(Singer&)> postReverb);
