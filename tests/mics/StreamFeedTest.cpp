#include "mics/StreamFeed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "base/VoiceRings.h"

namespace {

constexpr double rate = 48000.0;

struct Clocks {
    double ppm;             // the writer's clock against the stream's
    std::size_t writeBlock; // the receiver's period
    std::size_t readBlock;  // PipeWire's quantum
};

class StreamFeedTest : public ::testing::TestWithParam<Clocks> {};

// The receiver writes a 440 Hz sine into the six-channel ring at its own
// clock, the stream reads at the graph's: after the loop settles nothing
// runs dry, the held samples stay near the target, the ratio has found the
// drift, and the sine comes out whole and the same on every channel.
TEST_P(StreamFeedTest, FollowsTheWritersClockWithoutAGap) {
    const Clocks clocks = GetParam();
    VoiceRings voices;
    voices.on = true;
    StreamFeed feed(voices.all(), 6, rate, 2048, voices.lastBlock);

    const double writePeriod =
        static_cast<double>(clocks.writeBlock) / rate / (1.0 + clocks.ppm * 1e-6);
    const double readPeriod = static_cast<double>(clocks.readBlock) / rate;
    std::vector<float> block(clocks.writeBlock);
    const float* blocks[6];
    for (auto& b : blocks)
        b = block.data();
    std::vector<float> out(clocks.readBlock * 6);
    std::int64_t written = 0, reads = 0, writes = 0;
    const double seconds = 120.0;
    std::int64_t underrunsAfterSettling = -1;
    double lastSample = std::nan(""), steepest = 0.0;
    bool channelsAgree = true;
    double correctionSum = 0.0;
    int correctionCount = 0;
    while (static_cast<double>(reads) * readPeriod < seconds) {
        const double nextWrite = static_cast<double>(writes) * writePeriod;
        const double nextRead = static_cast<double>(reads) * readPeriod;
        if (nextWrite <= nextRead) {
            for (std::size_t i = 0; i < clocks.writeBlock; ++i)
                block[i] =
                    0.5f * static_cast<float>(std::sin(
                               2.0 * std::numbers::pi * 440.0 *
                               static_cast<double>(written + static_cast<std::int64_t>(i)) / rate));
            voices.write(blocks, static_cast<std::int64_t>(clocks.writeBlock));
            written += static_cast<std::int64_t>(clocks.writeBlock);
            ++writes;
            continue;
        }
        feed.read(out.data(), clocks.readBlock);
        ++reads;
        const double t = static_cast<double>(reads) * readPeriod;
        if (t > 60.0 && underrunsAfterSettling < 0)
            underrunsAfterSettling = feed.underruns.load();
        if (t > 100.0) {
            correctionSum += feed.correction.load();
            ++correctionCount;
        }
        if (t > 60.0) {
            for (std::size_t i = 0; i < clocks.readBlock; ++i) {
                const double x = out[i * 6];
                if (!std::isnan(lastSample))
                    steepest = std::max(steepest, std::abs(x - lastSample));
                lastSample = x;
                for (std::size_t c = 1; c < 6; ++c)
                    channelsAgree = channelsAgree && out[i * 6 + c] == out[i * 6];
            }
        }
    }
    EXPECT_EQ(feed.underruns.load(), underrunsAfterSettling) << "ran dry after settling";
    // The ratio wobbles with the writer's bursts; on average it is the drift.
    EXPECT_NEAR(correctionSum / correctionCount * 1e6, clocks.ppm, 40.0);
    // A sine of 0.5 at 440 Hz moves at most 0.029 from one sample to the
    // next; a gap or a jump moves more.
    EXPECT_LT(steepest, 0.035);
    EXPECT_GT(steepest, 0.02) << "no sine came out";
    EXPECT_TRUE(channelsAgree);
    // What the rings hold: near the target (request + two writer blocks +
    // margin), the drift's offset on top.
    const double target =
        static_cast<double>(clocks.readBlock + 2 * clocks.writeBlock + StreamFeed::marginFrames);
    EXPECT_NEAR(static_cast<double>(voices.all().size() / 6), target,
                static_cast<double>(clocks.readBlock + clocks.writeBlock) + 200.0);
}

INSTANTIATE_TEST_SUITE_P(Clocks, StreamFeedTest,
                         ::testing::Values(Clocks{0.0, 64, 1024}, Clocks{300.0, 64, 1024},
                                           Clocks{-300.0, 256, 256}, Clocks{800.0, 1024, 128}));

// The delay the feed reports is what a click takes, from its block
// entering the ring to its place in the stream's buffer (a block read at
// the start of its quantum), within a writer's block.
TEST_P(StreamFeedTest, ReportsTheDelayAClickTakes) {
    const Clocks clocks = GetParam();
    VoiceRings voices;
    voices.on = true;
    StreamFeed feed(voices.single(0), 1, rate, 2048, voices.lastBlock);
    const double writePeriod =
        static_cast<double>(clocks.writeBlock) / rate / (1.0 + clocks.ppm * 1e-6);
    const double readPeriod = static_cast<double>(clocks.readBlock) / rate;
    std::vector<float> block(clocks.writeBlock);
    const float* blocks[6];
    for (auto& b : blocks)
        b = block.data();
    std::vector<float> out(clocks.readBlock);
    const std::int64_t clickWrite = static_cast<std::int64_t>(40.0 / writePeriod);
    double clickAt = -1.0, heardAt = -1.0, reported = 0.0;
    std::int64_t reads = 0, writes = 0;
    while (heardAt < 0.0 && static_cast<double>(reads) * readPeriod < 45.0) {
        const double nextWrite = static_cast<double>(writes) * writePeriod;
        const double nextRead = static_cast<double>(reads) * readPeriod;
        if (nextWrite <= nextRead) {
            std::fill(block.begin(), block.end(), 0.0f);
            if (writes == clickWrite) {
                block[clocks.writeBlock / 2] = 1.0f;
                clickAt = nextWrite + static_cast<double>(clocks.writeBlock / 2) / rate;
                reported = feed.delayMs.load();
            }
            voices.write(blocks, static_cast<std::int64_t>(clocks.writeBlock));
            ++writes;
            continue;
        }
        feed.read(out.data(), clocks.readBlock);
        ++reads;
        if (clickAt >= 0.0)
            for (std::size_t i = 0; i < clocks.readBlock; ++i)
                if (out[i] > 0.5f)
                    heardAt = nextRead + static_cast<double>(i) / rate;
    }
    ASSERT_GE(heardAt, 0.0) << "the click never came out";
    EXPECT_NEAR((heardAt - clickAt) * 1000.0, reported,
                1000.0 * static_cast<double>(clocks.writeBlock) / rate + 0.5);
}

// A stream held up while the receiver wrote on: the rings' backlog beyond
// the target is dropped at once, and the feed plays on from there.
TEST(StreamFeed, DropsABacklogAtOnce) {
    VoiceRings voices;
    voices.on = true;
    StreamFeed feed(voices.single(0), 1, rate, 1024, voices.lastBlock);
    std::vector<float> block(64, 0.25f);
    const float* blocks[6];
    for (auto& b : blocks)
        b = block.data();
    std::vector<float> out(256);
    feed.read(out.data(), 256); // the first read drops what came before
    for (int i = 0; i < 200; ++i)
        voices.write(blocks, 64);
    feed.read(out.data(), 256);
    EXPECT_LE(voices.single(0).size(), 256u + 2 * 64 + StreamFeed::marginFrames);
    EXPECT_NEAR(out[255], 0.25f, 1e-3f);
}

} // namespace
