/*
 * Decodes packets into one buffer, behind the header, and emits them from there. packet first
 * fills a short gap since the last sequence number, frame by frame, then decodes the packet itself
 * and remembers its numbers for the next call. The decoder carries state between frames, so
 * decoding must follow stream order.
 */
#include "web/OpusFrames.h"

#include <opus/opus.h>

#include "net/StreamDatagram.h"

OpusFrames::OpusFrames(std::uint64_t id)
    : phoneId(id),
      // Floats, so that the samples after the 16-byte header are aligned.
      datagram(StreamDatagram::headerSize / sizeof(float) + maxFrames) {
    int error = 0;
    decoder = opus_decoder_create(48000, 1, &error);
}

OpusFrames::~OpusFrames() {
    if (decoder)
        opus_decoder_destroy(decoder);
}

void OpusFrames::emitFrame(std::uint32_t position, int frames, Emit emit, void* user) {
    // opus_decode_float reports failure as a negative count, so a failed decode emits nothing.
    if (frames <= 0)
        return;
    auto* bytes = reinterpret_cast<unsigned char*>(datagram.data());
    StreamDatagram::compose({position, StreamDatagram::streamRate, phoneId}, bytes);
    emit(user, bytes, StreamDatagram::headerSize + 4 * static_cast<std::size_t>(frames));
}

void OpusFrames::packet(std::uint16_t seq, std::uint32_t timestamp, const unsigned char* payload,
                        std::size_t length, Emit emit, void* user) {
    if (!decoder || !payload || length == 0)
        return;
    const auto size = static_cast<opus_int32>(length);
    const int frames = opus_packet_get_nb_samples(payload, size, 48000);
    if (frames <= 0 || frames > maxFrames)
        return;
    // The 16-bit difference wraps with the sequence numbers: 2 after 65535 is a gap of 3. Values
    // from 0x8000 up mean the packet is behind.
    const auto gap = static_cast<std::uint16_t>(seq - lastSeq);
    if (heard && (gap == 0 || gap >= 0x8000))
        return; // a duplicate, or older than the last one
    float* pcm = datagram.data() + StreamDatagram::headerSize / sizeof(float);
    if (heard && gap > 1 && gap <= maxConcealed + 1 && lastFrames > 0) {
        // With 10 last heard and 13 arriving, k = 1 conceals 11 and k = 2 takes 12 from the FEC
        // data in 13.
        for (std::uint16_t k = 1; k < gap; ++k) {
            const std::uint32_t at = lastTimestamp + k * static_cast<std::uint32_t>(lastFrames);
            const bool fec = k + 1 == gap;
            emitFrame(at,
                      opus_decode_float(decoder, fec ? payload : nullptr, fec ? size : 0, pcm,
                                        lastFrames, fec ? 1 : 0),
                      emit, user);
        }
    }
    emitFrame(timestamp, opus_decode_float(decoder, payload, size, pcm, maxFrames, 0), emit, user);
    heard = true;
    lastSeq = seq;
    lastTimestamp = timestamp;
    lastFrames = frames;
}
