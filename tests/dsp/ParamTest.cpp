/*
 * Checks that a parameter cell gives back the exact bits it was given, whether by construction,
 * set or exchange, and pins six defaults of a fresh ChainParams, which must change here too if
 * they are retuned.
 */
#include "dsp/Param.h"
#include "dsp/ChainParams.h"

#include <bit>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace {

// Float equality would take -0.0 for 0.0 and fail a NaN against itself; as integers, -0.0 is
// 0x80000000 against 0, and a NaN's payload counts.
std::uint32_t bitsOf(float v) {
    return std::bit_cast<std::uint32_t>(v);
}

TEST(ParamTest, FreshChainParamsHoldTheDefaults) {
    ChainParams p;
    EXPECT_EQ(bitsOf(p.volumeDb.get()), bitsOf(6.0f));
    EXPECT_EQ(bitsOf(p.gateDb.get()), bitsOf(-50.0f));
    EXPECT_EQ(bitsOf(p.level.get()), bitsOf(0.6f));
    EXPECT_EQ(bitsOf(p.gateOn.get()), bitsOf(1.0f));
    EXPECT_EQ(bitsOf(p.lowCut.get()), bitsOf(1.0f));
    EXPECT_EQ(bitsOf(p.reverb.get()), bitsOf(20.0f));
}

TEST(ParamTest, SetThenGetIsBitExact) {
    const float values[] = {
        -0.0f,
        0.0f,
        1.0f,
        -12345.678f,
        1.0e30f,                                  // far outside any control range
        std::numeric_limits<float>::denorm_min(), // no flush to zero
        -std::numeric_limits<float>::infinity(),
        std::bit_cast<float>(std::uint32_t{0x7fc01234}), // NaN with a payload
    };
    // One cell takes the values in turn, so each set must fully replace the last.
    Param cell(6.0f);
    for (float v : values) {
        cell.set(v);
        EXPECT_EQ(bitsOf(cell.get()), bitsOf(v)) << "bits " << std::hex << bitsOf(v);
    }
    // The initial value is stored the same way.
    EXPECT_EQ(bitsOf(Param(-0.0f).get()), bitsOf(-0.0f));
}

TEST(ParamTest, ExchangeReturnsTheOldValueAndStoresTheNewOne) {
    Param meter(0.75f);
    EXPECT_EQ(meter.exchange(0.0f), 0.75f);
    EXPECT_EQ(bitsOf(meter.get()), bitsOf(0.0f));
}

} // namespace
