#include "live/MicDelay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "audio/DriftFollower.h"
#include "net/JitterBuffer.h"

namespace {

constexpr double rate = 48000.0;
constexpr std::int64_t block = 64;
constexpr double blockMs = 1000.0 * static_cast<double>(block) / rate;

TEST(MicDelayTest, PartsFromTheStreamAndTheOutput) {
    // 240-frame datagrams, a 10 ms target, 64-frame periods.
    const MicDelay d = MicDelay::compute(rate, 240, 480, blockMs);
    EXPECT_TRUE(d.known());
    EXPECT_DOUBLE_EQ(d.packetMs, 2.5);
    EXPECT_DOUBLE_EQ(d.bufferMs, 10.0 - DriftFollower::setpointMs);
    EXPECT_DOUBLE_EQ(d.resamplerMs, 1000.0 * DriftFollower::halfLength / rate);
    EXPECT_DOUBLE_EQ(d.chainMs, 0.0);
    EXPECT_DOUBLE_EQ(d.periodMs, blockMs);
    EXPECT_NEAR(d.totalMs(), 2.5 + 9.8 + 0.1667 + 1.3333, 1e-3);
    MicDelay streamed = d;
    streamed.streamMs = 25.0; // a capture stream of the receiver's own
    EXPECT_NEAR(streamed.totalMs(), d.totalMs() + 25.0, 1e-9);

    // Nothing known before the first datagram and before the first target.
    for (const MicDelay& none :
         {MicDelay::compute(rate, 0, 480, blockMs), MicDelay::compute(rate, 240, 0, blockMs),
          MicDelay::compute(0.0, 240, 480, blockMs)}) {
        EXPECT_FALSE(none.known());
        EXPECT_EQ(none, MicDelay{});
    }
}

// A phone whose datagrams of `frames` samples each leave with their last
// sample and arrive `networkMs` later, on a steady link; the receiver reads
// 64-frame blocks through the drift follower. After 30 s (the follower has
// settled) the phone captures a click; the delay from its capture to the
// block it is read in, counted as the output counts time (a block read at
// the start of its period), is the figure plus the network's share.
struct Link {
    std::int64_t frames;
    double jitterMs; // 0: adaptive target
    double networkMs;
};

class MicDelayStreamTest : public ::testing::TestWithParam<Link> {};

TEST_P(MicDelayStreamTest, TheFigureIsWhatAClickTakes) {
    const Link link = GetParam();
    JitterBuffer jb(rate, link.jitterMs, 25.0);
    DriftFollower follower(rate, block);
    const std::int64_t click = static_cast<std::int64_t>(30.0 * rate) + 17;
    std::vector<float> payload(static_cast<std::size_t>(link.frames));
    std::vector<float> out(static_cast<std::size_t>(32.0 * rate));
    MicDelay figure;
    std::int64_t p = 0;
    for (std::size_t at = 0; at + block <= out.size(); at += block) {
        const double now = static_cast<double>(at) / rate;
        for (;;) {
            const std::int64_t first = p * link.frames;
            const double sent = static_cast<double>(first + link.frames) / rate;
            const double arrival = sent + link.networkMs / 1000.0;
            if (arrival > now)
                break;
            for (std::int64_t i = 0; i < link.frames; ++i)
                payload[static_cast<std::size_t>(i)] = first + i == click ? 1.0f : 0.0f;
            jb.write(static_cast<std::uint32_t>(first), payload.data(), link.frames, arrival);
            ++p;
        }
        if (static_cast<std::int64_t>(at) <= click)
            figure = MicDelay::of(jb, blockMs); // as the statistics tick takes it
        follower.read(jb, out.data() + at, block);
    }
    std::size_t loudest = 0;
    for (std::size_t i = 0; i < out.size(); ++i)
        if (std::abs(out[i]) > std::abs(out[loudest]))
            loudest = i;
    ASSERT_GT(std::abs(out[loudest]), 0.5f);
    const double measuredMs =
        1000.0 * static_cast<double>(static_cast<std::int64_t>(loudest) - click) / rate;
    ASSERT_TRUE(figure.known());
    // The follower holds its averaged queue within its dead band (0.25 ms)
    // of the setpoint, and the average swings a little more than that.
    EXPECT_NEAR(measuredMs - link.networkMs, figure.totalMs(), 0.5)
        << "packet " << figure.packetMs << " buffer " << figure.bufferMs;
}

INSTANTIATE_TEST_SUITE_P(Links, MicDelayStreamTest,
                         ::testing::Values(Link{240, 10.0, 0.0}, Link{128, 8.0, 2.0},
                                           Link{480, 20.0, 3.0}, Link{240, 0.0, 1.0}));

} // namespace
