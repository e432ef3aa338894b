#include "audio/Measurement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "audio/Singer.h"

namespace {

constexpr double rate = 48000.0;

// Drives the measurement slot with a returning stream given sample by
// sample. The jitter buffer has a fixed 5 ms target and is kept exactly
// target + one block ahead, so the stream sample k is what the hook reads at
// click clock k (after the usual fade-in of the first 96 samples).
class Loop {
  public:
    explicit Loop(std::int64_t blockSize) : block(blockSize), singer(0, rate, 5.0, 25.0, &m) {
        singer.id = 1;
        write(240 + block);
    }

    // Renders `frames` frames (whole blocks); returns channel 0.
    std::vector<float> run(std::int64_t frames) {
        std::vector<float> out, buf(static_cast<std::size_t>(block));
        float* channels[1] = {buf.data()};
        for (std::int64_t done = 0; done < frames; done += block) {
            write(block);
            singer.render(block, channels, 1);
            out.insert(out.end(), buf.begin(), buf.end());
        }
        return out;
    }

    std::function<float(std::int64_t)> stream = [](std::int64_t) { return 0.0f; };
    Measurement m{rate};

  private:
    void write(std::int64_t n) {
        std::vector<float> x(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) {
            x[static_cast<std::size_t>(i)] = stream(written + i);
        }
        singer.jb.write(static_cast<std::uint32_t>(written), x.data(), n, 0.0);
        written += n;
    }

    std::int64_t block;
    Singer singer;
    std::int64_t written = 0;
};

TEST(MeasurementTest, ClickIsFiveCyclesOfHalfAmplitudeSineOncePerSecond) {
    Loop loop(64);
    loop.stream = [](std::int64_t k) { return k % 3 == 0 ? 0.2f : -0.2f; }; // never heard
    const auto out = loop.run(2 * 48000 + 64);
    for (std::int64_t second = 0; second < 2; ++second) {
        for (std::int64_t g = 0; g < 48000; ++g) {
            const float expected =
                g < 240 ? 0.5f * std::sin(static_cast<float>(g) * 6283.185f / 48000.0f) : 0.0f;
            ASSERT_EQ(out[static_cast<std::size_t>(second * 48000 + g)], expected)
                << second << " " << g;
        }
    }
    EXPECT_EQ(out[2 * 48000 + 1], out[1]);
}

struct Return {
    std::int64_t block;   // frames per render call
    std::int64_t at;      // samples after the second click's start
    float level;          // magnitude of the returning click
    float noise;          // constant magnitude of the stream otherwise
    std::int64_t latency; // expected result, -1 = not found
};

class ClickReturn : public ::testing::TestWithParam<Return> {};

TEST_P(ClickReturn, IsFoundOnlyAboveThresholdAndWithinHalfAPeriod) {
    const Return c = GetParam();
    Loop loop(c.block);
    loop.stream = [c](std::int64_t k) {
        if (k >= 48000 + c.at && k < 48000 + c.at + 240) {
            return c.level;
        }
        return k % 2 == 0 ? c.noise : -c.noise;
    };
    // The first second only builds up the noise floor; take what it left.
    const std::int64_t first = 48000 - (48000 % c.block);
    loop.run(first);
    loop.m.clickLatency.store(-1);
    // On past the second click's detection window, not up to the third click.
    loop.run(48000 + 24000 + c.block - first);
    EXPECT_EQ(loop.m.clickThreshold, std::max(0.01f, 4.0f * c.noise));
    EXPECT_EQ(loop.m.clickLatency.load(), c.latency);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClickReturn,
    ::testing::Values(Return{64, 4800, 0.3f, 0.0f, 4800},   // 100.0 ms
                      Return{70, 4800, 0.3f, 0.0f, 4800},   // click starts inside a block
                      Return{64, 23999, 0.3f, 0.0f, 23999}, // last sample of the window
                      Return{64, 24000, 0.3f, 0.0f, -1},    // too late
                      Return{64, 4800, 0.01f, 0.0f, -1},    // not above 0.01
                      Return{64, 4800, 0.035f, 0.01f, -1},  // below 4 x noise floor (0.04)
                      Return{64, 4800, 0.045f, 0.01f, 4800}));

} // namespace
