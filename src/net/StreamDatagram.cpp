/*
 * Converts the 16-byte header between wire bytes and host integers, one byte at a time, so that
 * its fields need no alignment. Samples are not copied: the parsed payload points into the
 * caller's buffer and is valid only as long as that is.
 */
#include "net/StreamDatagram.h"

#include <bit>

static_assert(std::endian::native == std::endian::little,
              "the stream's samples are little-endian floats, passed in place");

namespace {

std::uint32_t bigEndian32(const unsigned char* p) {
    // Widened before the shift, since a high byte would overflow a signed int. Bytes 00 00 BB 80
    // give 48000.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

void putBigEndian32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

} // namespace

StreamDatagram::Fault StreamDatagram::parse(const unsigned char* data, long length,
                                            double sampleRate, StreamDatagram& out) {
    // Compared as signed: a failed receive's -1 would become a huge size_t and pass.
    if (length < static_cast<long>(headerSize))
        return Fault::tooShort;
    out.header.position = bigEndian32(data + positionOffset);
    out.header.rate = bigEndian32(data + rateOffset);
    out.header.phoneId = (std::uint64_t{bigEndian32(data + phoneIdOffset)} << 32) |
                         bigEndian32(data + phoneIdOffset + 4);
    out.payload = data + headerSize;
    out.payloadBytes = static_cast<std::size_t>(length) - headerSize;
    // Exact, as a double holds every 32-bit integer.
    if (static_cast<double>(out.header.rate) != sampleRate)
        return Fault::wrongRate;
    if (out.header.phoneId == 0)
        return Fault::noPhoneId;
    return Fault::none;
}

void StreamDatagram::compose(const Header& header, unsigned char* out) {
    putBigEndian32(out + positionOffset, header.position);
    putBigEndian32(out + rateOffset, header.rate);
    putBigEndian32(out + phoneIdOffset, static_cast<std::uint32_t>(header.phoneId >> 32));
    putBigEndian32(out + phoneIdOffset + 4, static_cast<std::uint32_t>(header.phoneId));
}

std::uint32_t StreamDatagram::replyPosition(const unsigned char* reply) {
    return bigEndian32(reply);
}
