#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct OpusDecoder;

// One browser phone's Opus track made into the app's stream datagrams: each
// RTP packet is decoded at once (libopus, 48 kHz mono) into one datagram at
// the stream position of its RTP timestamp, so the singer's own jitter
// buffer and drift follower take it as they take an app phone's. A lost
// packet is made good by Opus itself: the one just before a packet from
// that packet's in-band FEC, earlier ones (up to maxConcealed) by its
// concealment. A packet older than the last one is dropped (the decoder has
// moved on). One thread at a time (the track's streaming thread).
class OpusFrames {
  public:
    // Called with each datagram (valid only during the call).
    using Emit = void (*)(void* user, const unsigned char* datagram, std::size_t length);

    explicit OpusFrames(std::uint64_t phoneId);
    ~OpusFrames();
    OpusFrames(const OpusFrames&) = delete;
    OpusFrames& operator=(const OpusFrames&) = delete;

    // One RTP packet: sequence number, timestamp (48 kHz) and Opus payload.
    void packet(std::uint16_t seq, std::uint32_t timestamp, const unsigned char* payload,
                std::size_t length, Emit emit, void* user);

    static constexpr int maxFrames = 5760; // 120 ms, the longest Opus packet
    static constexpr int maxConcealed = 8; // lost packets made good in one gap

  private:
    void emitFrame(std::uint32_t position, int frames, Emit emit, void* user);

    const std::uint64_t phoneId;
    OpusDecoder* decoder = nullptr;
    std::vector<float> datagram; // header (as bytes) and the samples of one frame
    bool heard = false;
    std::uint16_t lastSeq = 0;
    std::uint32_t lastTimestamp = 0;
    int lastFrames = 0;
};
