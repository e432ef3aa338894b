/*
 * Drives single singers through render and checks the samples played, the waveform points and the
 * read position. Feeder writes a synthetic tone into the singer's jitter buffer, then alternates
 * one written block with one rendered block. A slot with no id stays silent, so the tests that
 * expect sound set the id before they render. Expected waveform points are recomputed with peakOf
 * from the collected output, which ties the points to the samples played.
 */
#include "audio/Singer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "audio/Measurement.h"

namespace {

constexpr double rate = 48000.0;
constexpr std::int64_t block = 64;

// Feeds a singer's jitter buffer like a phone that keeps exactly one block
// ahead of the reader, so every render call plays signal.
class Feeder {
  public:
    explicit Feeder(Singer& s) : singer(s) { write(240 + 2 * block); }

    void write(std::int64_t n) {
        std::vector<float> samples(static_cast<std::size_t>(n));
        for (auto& x : samples) {
            // A 440 Hz tone whose level changes every 10 ms, so that
            // neighbouring waveform points differ.
            const double level = 0.1 + 0.05 * static_cast<double>((pos / 480) % 7);
            // The phase comes from the running position, not from an index into this call, so the
            // tone carries on smoothly from one write to the next.
            x = static_cast<float>(level *
                                   std::sin(2.0 * M_PI * 440.0 * static_cast<double>(pos) / rate));
            ++pos;
        }
        // The loop has already moved pos past the new samples, so the first of them sits n back.
        const auto start = static_cast<std::uint32_t>(pos - n);
        singer.jb.write(start, samples.data(), n, static_cast<double>(pos) / rate);
    }

    // Renders n frames in blocks of `block`, feeding one block before each
    // call; returns channel 0 of everything rendered.
    std::vector<float> render(std::int64_t n) {
        std::vector<float> out;
        std::vector<float> left(block), right(block);
        float* channels[2] = {left.data(), right.data()};
        // Whole blocks only, so n is rounded up: 3 * 480 = 1440 frames take 23 blocks and return
        // 1472 samples.
        for (std::int64_t done = 0; done < n; done += block) {
            write(block);
            singer.render(block, channels, 2);
            EXPECT_EQ(left, right);
            out.insert(out.end(), left.begin(), left.end());
        }
        return out;
    }

    Singer& singer;
    std::int64_t pos = 0;
};

float peakOf(const std::vector<float>& x, std::int64_t from, std::int64_t n) {
    float p = 0.0f;
    for (std::int64_t i = from; i < from + n; ++i) {
        p = std::max(p, std::fabs(x[static_cast<std::size_t>(i)]));
    }
    return p;
}

TEST(SingerTest, FreeSlotRendersExactSilenceAndLeavesEverythingAlone) {
    Singer singer(2, rate, 0.0, 25.0);
    Feeder feed(singer); // data waiting in the buffer must not be read
    // Nonzero filling shows that render really writes the zeros and does not just leave the
    // buffers alone.
    std::vector<float> left(block, 1.0f), right(block, -1.0f);
    float* channels[2] = {left.data(), right.data()};
    for (int i = 0; i < 20; ++i) {
        singer.render(block, channels, 2);
    }
    EXPECT_EQ(left, std::vector<float>(block, 0.0f));
    EXPECT_EQ(right, std::vector<float>(block, 0.0f));
    // Twenty calls cover 1280 frames, enough for two waveform points if the free slot were
    // running.
    EXPECT_EQ(singer.wavePos.load(), 0);
    EXPECT_EQ(singer.jb.readPosition(), 0);
}

TEST(SingerTest, WaveformPointsCompleteEvery480FramesEvenInsideABlock) {
    Singer singer(1, rate, 0.0, 25.0);
    singer.id = 7;
    Feeder feed(singer);
    std::vector<float> out;
    std::vector<std::int64_t> posAfterBlock;
    for (int b = 0; b < 15; ++b) {
        const auto played = feed.render(block);
        out.insert(out.end(), played.begin(), played.end());
        posAfterBlock.push_back(singer.wavePos.load());
    }
    // Point 0 completes with the 480th frame, the 32nd of the 8th block
    // (index 7); point 1 with the 960th, the last of the 15th (index 14).
    for (int b = 0; b < 15; ++b) {
        EXPECT_EQ(posAfterBlock[static_cast<std::size_t>(b)], b < 7 ? 0 : (b < 14 ? 1 : 2))
            << "block " << b;
    }
    const auto points = singer.waveform(2);
    // Exact equality holds because the points are taken from the processed voice that was played,
    // not from the tone fed in.
    EXPECT_EQ(points[0], peakOf(out, 0, 480));
    EXPECT_EQ(points[1], peakOf(out, 480, 480));
    EXPECT_GT(points[1], 0.0f);
}

TEST(SingerTest, WaveformReturnsTheLastPointsOldestFirst) {
    Singer singer(0, rate, 0.0, 25.0);
    singer.id = 1;
    Feeder feed(singer);
    EXPECT_EQ(singer.waveform(150), std::vector<float>(150, 0.0f));
    EXPECT_TRUE(singer.waveform(0).empty());

    std::vector<float> out = feed.render(3 * 480);
    auto after3 = singer.waveform(150);
    ASSERT_EQ(after3.size(), 150u);
    // Points not yet recorded read as zero and come first: 150 asked for less 3 complete leaves
    // 147.
    EXPECT_EQ(std::vector<float>(after3.begin(), after3.begin() + 147),
              std::vector<float>(147, 0.0f));
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(after3[static_cast<std::size_t>(147 + k)], peakOf(out, 480 * k, 480)) << k;
    }

    // The two runs give 1472 + 142592 = 144064 frames, which is 300 whole points and 64 frames of
    // the next. The last 150 are therefore points 150 to 299.
    const auto more = feed.render(297 * 480);
    out.insert(out.end(), more.begin(), more.end());
    ASSERT_EQ(singer.wavePos.load(), 300);
    const auto last = singer.waveform(150);
    for (int i = 0; i < 150; ++i) {
        EXPECT_EQ(last[static_cast<std::size_t>(i)], peakOf(out, 480 * (150 + i), 480)) << i;
    }
    EXPECT_GT(*std::min_element(last.begin(), last.end()), 0.0f);
}

TEST(SingerTest, LargeRequestIsServedInPiecesWithIdenticalChannels) {
    Singer singer(3, rate, 0.0, 25.0);
    singer.id = 9;
    Feeder feed(singer);
    feed.write(10000);
    std::vector<float> left(10000, 5.0f), right(10000, 5.0f), third(10000, 5.0f);
    float* channels[3] = {left.data(), right.data(), third.data()};
    singer.render(10000, channels, 3);
    EXPECT_EQ(left, right);
    EXPECT_EQ(left, third);
    // The 20 full points use 9600 frames; the other 400 belong to a point that is still open and
    // not counted.
    EXPECT_EQ(singer.wavePos.load(), 10000 / 480);
    EXPECT_GT(peakOf(left, 5000, 5000), 0.0f);
    EXPECT_LE(peakOf(left, 0, 10000), 1.0f);
}

TEST(SingerTest, MeasureSlotPlaysClicksInsteadOfItsChainAndStaysDry) {
    // The clicker is given a pointer to this, so it is declared first and outlives the clicker.
    Measurement measurement(rate);
    Singer clicker(0, rate, 0.0, 25.0, &measurement);
    Singer other(1, rate, 0.0, 25.0);
    clicker.id = 1;
    other.id = 2;
    clicker.params.reverb.set(55.0f);
    other.params.reverb.set(55.0f);
    // Setting the parameter is not enough; applyReverb carries it over to the mix. The measuring
    // singer ends at 0 although 55 was set.
    clicker.applyReverb();
    other.applyReverb();
    EXPECT_EQ(clicker.reverb.mix(), 0.0f);
    EXPECT_EQ(other.reverb.mix(), 55.0f);

    Feeder feed(clicker);
    const auto out = feed.render(2 * 480);
    EXPECT_EQ(clicker.chain.inPeak.get(), 0.0f); // the chain never ran
    EXPECT_EQ(clicker.wavePos.load(), 0);
    // Sample 1 of a 1 kHz sine at half amplitude, about 0.065. The click lasts 240 samples, so
    // sample 300 lies in the silence after it.
    EXPECT_EQ(out[1], 0.5f * std::sin(6283.185f / 48000.0f));
    EXPECT_EQ(out[300], 0.0f);
}

} // namespace

TEST(SingerTest, MuteFadesToSilenceWithinABlockKeepsTheLevelAndUnmuteRestores) {
    Singer singer(2, rate, 0.0, 25.0);
    singer.id = 7;
    Feeder feed(singer);
    const std::vector<float> before = feed.render(48 * block);
    // Sound must be present before muting, or the silence checked below would prove nothing.
    ASSERT_GT(peakOf(before, 40 * block, 8 * block), 0.05f);

    singer.muted = true;
    const std::int64_t points = singer.wavePos.load();
    const std::vector<float> muting = feed.render(48 * block);
    // The first block fades: no sample jumps further than the tone moves.
    float largestStep = 0.0f;
    // At its highest level of 0.4 the fed tone moves about 0.023 per sample, so 0.05 leaves room
    // for the tone but not for a hard cut from a loud sample.
    for (std::int64_t i = 1; i < block; ++i)
        largestStep = std::max(largestStep, std::fabs(muting[static_cast<std::size_t>(i)] -
                                                      muting[static_cast<std::size_t>(i - 1)]));
    EXPECT_LT(largestStep, 0.05f);
    EXPECT_EQ(peakOf(muting, block, 47 * block), 0.0f);
    // The level the control views read still shows the singing.
    ASSERT_GT(singer.wavePos.load(), points);
    // By now 6144 frames have run, giving 12 points. The newest covers frames 5280 to 5759, all
    // after muting began at 3072, so the level must be measured ahead of the mute.
    EXPECT_GT(singer.waveform(1).front(), 0.05f);

    singer.muted = false;
    // The first block after unmuting is left out of the check below, as the voice may still be
    // fading in there.
    const std::vector<float> after = feed.render(48 * block);
    EXPECT_GT(peakOf(after, block, 47 * block), 0.05f);
}
