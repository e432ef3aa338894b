// The wire format: the checks of parse, in their order, and compose and
// parse as a pair.

#include "net/StreamDatagram.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/LiveRig.h"

namespace {

using Fault = StreamDatagram::Fault;

// Parses the bytes from an aligned buffer, like the receive buffer.
Fault parse(const std::vector<unsigned char>& bytes, long length, StreamDatagram& out,
            std::vector<float>& aligned) {
    // The caller owns this buffer because the parsed payload points into it, so it must outlive
    // `out`. The division rounds down and the 2 spare floats cover the rest: 19 bytes get 4 + 2
    // floats, which is 24 bytes.
    aligned.assign(bytes.size() / 4 + 2, 0.0f);
    std::memcpy(aligned.data(), bytes.data(), bytes.size());
    return StreamDatagram::parse(reinterpret_cast<const unsigned char*>(aligned.data()), length,
                                 48000.0, out);
}

TEST(StreamDatagramTest, ChecksLengthRateAndIdInThatOrder) {
    struct Case {
        const char* what;
        std::uint32_t rate;
        std::uint64_t id;
        std::vector<float> samples;
        std::size_t extraBytes;
        long cut; // bytes removed from the end (a negative length: failed receive)
        Fault fault;
        std::int64_t sampleCount;
        std::size_t payloadBytes;
    };
    // Rows with two faults pin the order: 44100 cut to 15 bytes is tooShort, and 16000 with id 0
    // is wrongRate. Swapping two checks in parse fails one of them.
    const Case cases[] = {
        {"good header with samples",
         48000,
         0xabcdef0123456789ull,
         {0.5f, -0.25f},
         0,
         0,
         Fault::none,
         2,
         8},
        {"header only", 48000, 7, {}, 0, 0, Fault::none, 0, 0},
        {"15 bytes", 48000, 7, {}, 0, 1, Fault::tooShort, 0, 0},
        {"failed receive", 48000, 7, {}, 0, 17, Fault::tooShort, 0, 0},
        {"short and a wrong rate", 44100, 7, {}, 0, 1, Fault::tooShort, 0, 0},
        {"id 0", 48000, 0, {0.5f}, 0, 0, Fault::noPhoneId, 1, 4},
        {"wrong rate", 44100, 7, {0.5f}, 0, 0, Fault::wrongRate, 1, 4},
        {"wrong rate before id 0", 16000, 0, {}, 0, 0, Fault::wrongRate, 0, 0},
        {"odd payload: 7 bytes, one sample", 48000, 7, {0.5f}, 3, 0, Fault::none, 1, 7},
        {"odd payload: 3 bytes, no sample", 48000, 7, {}, 3, 0, Fault::none, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto bytes = testsupport::streamDatagram(1234, c.rate, c.id, c.samples, c.extraBytes);
        StreamDatagram d;
        std::vector<float> aligned;
        // Signed, so that cutting 17 from a bare 16-byte header gives -1, the length a failed
        // receive reports.
        const long length = static_cast<long>(bytes.size()) - c.cut;
        ASSERT_EQ(parse(bytes, length, d, aligned), c.fault);
        // Only a datagram that is too short leaves nothing to look at. After wrongRate or
        // noPhoneId the header and payload must still be filled in, so those rows go on.
        if (c.fault == Fault::tooShort)
            continue;
        EXPECT_EQ(d.header.position, 1234u);
        EXPECT_EQ(d.header.rate, c.rate);
        EXPECT_EQ(d.header.phoneId, c.id);
        // A trailing partial sample is not counted but stays in payloadBytes: 7 bytes are 1
        // sample, 3 bytes are none.
        EXPECT_EQ(d.sampleCount(), c.sampleCount);
        EXPECT_EQ(d.payloadBytes, c.payloadBytes);
        // The payload is a view into the buffer, not a copy. The 16-byte header keeps it aligned
        // for floats.
        EXPECT_EQ(d.payload, reinterpret_cast<const unsigned char*>(aligned.data()) +
                                 StreamDatagram::headerSize);
        for (std::size_t i = 0; i < c.samples.size(); ++i)
            EXPECT_EQ(d.samples()[i], c.samples[i]);
    }
}

TEST(StreamDatagramTest, HeaderIsBigEndianAtItsOffsetsAndTheReplyEchoesThePosition) {
    unsigned char bytes[StreamDatagram::headerSize];
    // Nearly all bytes differ, so a swapped byte or field shows. The rate 48000 is 0xbb80, hence
    // 00 00 bb 80 at offset 4.
    StreamDatagram::compose(
        {.position = 0x01020304u, .rate = 48000, .phoneId = 0x1112131415161718ull}, bytes);
    const unsigned char expected[] = {0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0xbb, 0x80,
                                      0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
    EXPECT_EQ(std::memcmp(bytes, expected, sizeof expected), 0);
    EXPECT_EQ(StreamDatagram::replyPosition(bytes), 0x01020304u);
}

} // namespace
