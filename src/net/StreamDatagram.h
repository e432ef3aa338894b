#pragma once

#include <cstddef>
#include <cstdint>

// The phone's stream datagram, the one wire format of the program: a 16-byte
// header in network byte order, then mono samples as little-endian 32-bit
// floats. The receiver's 4-byte reply is a copy of the header's first field.
//
//   offset  size  field
//        0     4  position  stream position of the first sample, in samples
//        4     4  rate      sample rate in Hz; only streamRate is accepted
//        8     8  phoneId   the phone's identifier; 0 is not one
//       16   4n   samples   n = (length - 16) / 4 rounded down; bytes after
//                           the last whole sample are payload but no sample
struct StreamDatagram {
    struct Header {
        std::uint32_t position = 0;
        std::uint32_t rate = 0;
        std::uint64_t phoneId = 0;
    };
    static constexpr std::size_t positionOffset = 0;
    static constexpr std::size_t rateOffset = 4;
    static constexpr std::size_t phoneIdOffset = 8;
    static constexpr std::size_t headerSize = 16;
    static constexpr std::size_t replySize = 4;
    static constexpr std::size_t maxSize = 65536; // the receive buffer
    static constexpr std::uint32_t streamRate = 48000;

    // Why a datagram is not taken, in the order the checks run.
    enum class Fault { none, tooShort, wrongRate, noPhoneId };

    // Any thread. Wait-free: no allocation, no lock, no system call.
    // Reads `length` bytes at `data` (negative for a failed receive) into
    // `out`. A wrong rate or a zero id still fills the header (the rate
    // message names the rate). The samples stay in place: `data` must be
    // aligned for floats.
    static Fault parse(const unsigned char* data, long length, double sampleRate,
                       StreamDatagram& out);
    // Any thread. Writes the header's headerSize bytes to `out`.
    static void compose(const Header& header, unsigned char* out);
    // Any thread. The position that a reply (replySize bytes) echoes.
    static std::uint32_t replyPosition(const unsigned char* reply);

    const float* samples() const { return reinterpret_cast<const float*>(payload); }
    std::int64_t sampleCount() const { return static_cast<std::int64_t>(payloadBytes / 4); }

    Header header;
    const unsigned char* payload = nullptr; // every byte after the header
    std::size_t payloadBytes = 0;
};
