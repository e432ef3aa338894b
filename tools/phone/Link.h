#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Options.h"

// The monotonic clock of the simulator, in seconds.
double monotonicSeconds();

// The UDP side of a phone: builds stream datagrams, sends them, and matches
// the receiver's 4-byte replies with the send times of their positions.
class Link {
  public:
    explicit Link(const Options& o);

    int socketFd() const { return fd; }

    // Sends one stream datagram of n samples at `position`.
    void send(std::uint32_t position, const float* samples, std::int64_t n);
    // Reads every reply waiting on the socket.
    void drainReplies();
    std::string replySummary() const;

    long long sent = 0;

  private:
    static constexpr std::size_t ringSize = 4096;
    const Options& options;
    int fd = -1;
    std::vector<unsigned char> datagram;
    std::vector<std::pair<std::uint32_t, double>> sendTimes;
    long long replies = 0;
    long long rttCount = 0;
    double rttMin = 1e300, rttMax = 0.0, rttSum = 0.0;
};

// Waits until `deadline` (monotonic seconds) while handling replies.
void waitUntil(Link& link, double deadline);
