#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <opus/opus.h>
#include <vector>

#include "net/StreamDatagram.h"
#include "support/Signal.h"
#include "web/OpusFrames.h"

namespace {

struct Datagram {
    StreamDatagram::Header header;
    std::vector<float> samples;
};

void collect(void* user, const unsigned char* bytes, std::size_t length) {
    std::vector<float> aligned((length + 3) / 4);
    std::memcpy(aligned.data(), bytes, length);
    StreamDatagram d;
    ASSERT_EQ(StreamDatagram::parse(reinterpret_cast<const unsigned char*>(aligned.data()),
                                    static_cast<long>(length), 48000.0, d),
              StreamDatagram::Fault::none);
    static_cast<std::vector<Datagram>*>(user)->push_back(
        {d.header, std::vector<float>(d.samples(), d.samples() + d.sampleCount())});
}

// Ten-millisecond packets of a 440 Hz tone as a browser encodes them, with
// in-band FEC.
std::vector<std::vector<unsigned char>> tonePackets(int count) {
    int error = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
    opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(20));
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(64000));
    std::vector<std::vector<unsigned char>> packets;
    std::vector<float> frame(480);
    for (int n = 0; n < count; ++n) {
        for (int i = 0; i < 480; ++i)
            frame[static_cast<std::size_t>(i)] =
                0.5f * std::sin(2.0f * static_cast<float>(M_PI) * 440.0f *
                                static_cast<float>(n * 480 + i) / 48000.0f);
        std::vector<unsigned char> packet(1500);
        const int size = opus_encode_float(enc, frame.data(), 480, packet.data(), 1500);
        packet.resize(static_cast<std::size_t>(size));
        packets.push_back(packet);
    }
    opus_encoder_destroy(enc);
    return packets;
}

TEST(OpusFrames, EachPacketIsADatagramAtItsTimestampAndLossesAreMadeGood) {
    const auto packets = tonePackets(40);
    OpusFrames frames(0xabc);
    std::vector<Datagram> out;
    // Sequence numbers and timestamps wrap as a browser's may.
    const std::uint16_t seq0 = 65530;
    const std::uint32_t ts0 = 0xffffff00u;
    auto feed = [&](int n) {
        const auto& p = packets[static_cast<std::size_t>(n)];
        frames.packet(static_cast<std::uint16_t>(seq0 + n),
                      ts0 + static_cast<std::uint32_t>(n) * 480, p.data(), p.size(), collect, &out);
    };
    for (int n = 0; n < 20; ++n)
        feed(n);
    ASSERT_EQ(out.size(), 20u);
    for (int n = 0; n < 20; ++n) {
        const Datagram& d = out[static_cast<std::size_t>(n)];
        EXPECT_EQ(d.header.position, ts0 + static_cast<std::uint32_t>(n) * 480);
        EXPECT_EQ(d.header.phoneId, 0xabcu);
        EXPECT_EQ(d.header.rate, 48000u);
        EXPECT_EQ(d.samples.size(), 480u);
    }
    // The tone comes through (past the codec's start).
    EXPECT_NEAR(testsupport::frequency(out[10].samples, 0, 480, 48000.0), 440.0, 10.0);

    // Packet 20 lost: packet 21 brings it back from its FEC, at its place.
    out.clear();
    feed(21);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].header.position, ts0 + 20 * 480);
    EXPECT_EQ(out[1].header.position, ts0 + 21 * 480);
    EXPECT_GT(testsupport::rms(out[0].samples, 0, 480), 0.1);

    // Three lost: two concealed, the last from the FEC; then a late, a
    // duplicate and an old packet change nothing.
    out.clear();
    feed(25);
    ASSERT_EQ(out.size(), 4u);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(out[static_cast<std::size_t>(k)].header.position,
                  ts0 + static_cast<std::uint32_t>(22 + k) * 480);
    out.clear();
    feed(23);
    feed(25);
    feed(3);
    EXPECT_TRUE(out.empty());

    // A gap too long to conceal: the stream goes on at the new packet only.
    out.clear();
    feed(39);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].header.position, ts0 + 39 * 480);

    // Not Opus at all: nothing.
    out.clear();
    frames.packet(static_cast<std::uint16_t>(seq0 + 40), 0, nullptr, 0, collect, &out);
    EXPECT_TRUE(out.empty());
}

} // namespace
