#include "audio/HallReverb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

constexpr std::int64_t block = 64;
constexpr std::int64_t second = 48000;

// Runs `reverb` over `in` in blocks; returns the larger of the two wet
// channels' magnitudes, sample by sample.
std::vector<float> wetPeaks(HallReverb& reverb, const std::vector<float>& in) {
    std::vector<float> out(in.size());
    std::vector<float> l(block), r(block);
    for (std::size_t at = 0; at + block <= in.size(); at += block) {
        reverb.process(in.data() + at, l.data(), r.data(), block);
        for (std::size_t i = 0; i < block; ++i) {
            out[at + i] = std::max(std::fabs(l[i]), std::fabs(r[i]));
        }
    }
    return out;
}

float peakOf(const std::vector<float>& x, std::size_t from, std::size_t to) {
    return *std::max_element(x.begin() + static_cast<std::ptrdiff_t>(from),
                             x.begin() + static_cast<std::ptrdiff_t>(to));
}

// A sound shorter than the way through the pre-delay, followed by digital
// silence, must still get its reverb, and must not stay behind in the delay
// lines to come out with the next sound; once the tail is gone the unit
// gives exact zeros.
TEST(HallReverbTest, ShortSoundsOnSilenceGetTheirTailAndLeaveNothingBehind) {
    for (const std::int64_t burst :
         {std::int64_t{1}, block, std::int64_t{960}, std::int64_t{9600}}) {
        SCOPED_TRACE(burst);
        const std::int64_t later = 20 * second; // a quiet tone comes in here
        std::vector<float> in(static_cast<std::size_t>(later + second), 0.0f);
        std::vector<float> onlyLater = in;
        for (std::int64_t i = 0; i < burst; ++i) {
            in[static_cast<std::size_t>(i)] = 0.5f * std::cos(0.07f * static_cast<float>(i));
        }
        for (std::int64_t i = later; i < later + second; ++i) {
            const float x = 0.01f * std::sin(0.05f * static_cast<float>(i));
            in[static_cast<std::size_t>(i)] = x;
            onlyLater[static_cast<std::size_t>(i)] = x;
        }
        HallReverb reverb(48000), fresh(48000);
        const std::vector<float> wet = wetPeaks(reverb, in);
        const std::vector<float> reference = wetPeaks(fresh, onlyLater);

        EXPECT_GT(peakOf(wet, 0, second), 0.005f) << "the tail of the sound";
        EXPECT_EQ(
            peakOf(wet, static_cast<std::size_t>(later - second), static_cast<std::size_t>(later)),
            0.0f)
            << "digital silence once the tail is gone";
        float worst = 0.0f;
        for (std::size_t i = static_cast<std::size_t>(later); i < wet.size(); ++i) {
            worst = std::max(worst, std::fabs(wet[i] - reference[i]));
        }
        EXPECT_LT(worst, 1e-6f) << "the later tone's reverb as from a fresh unit";
    }
}

} // namespace
