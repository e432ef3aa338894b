/*
 * Checks shortestFloat in two ways: a table pins the exact spelling of chosen values, and a random
 * run over float bit patterns proves that the text reads back to the same float.
 */
#include "base/FloatText.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace {

TEST(FloatText, PrintsShortestWithFraction) {
    struct Case {
        float value;
        const char* text;
    };
    // The rows bracket the switch to exponent form: 33554432 and 0.0001 stay plain, 1e8 and
    // 0.00001 do not. Zero keeps its minus sign, while NaN loses it.
    const Case cases[] = {
        {6.0f, "6.0"},
        {-50.0f, "-50.0"},
        {0.6f, "0.6"},
        {-3.0f, "-3.0"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {0.1f, "0.1"},
        {12.5f, "12.5"},
        {1.0f / 3.0f, "0.33333334"},
        {100000.0f, "100000.0"},
        {-1e7f, "-10000000.0"},
        {0.0001f, "0.0001"},
        {16777216.0f, "16777216.0"},
        {33554432.0f, "33554432.0"},
        {1e8f, "1e+08"},
        {1e20f, "1e+20"},
        {0.00001f, "1e-05"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
        {std::numeric_limits<float>::quiet_NaN(), "nan"},
        {-std::numeric_limits<float>::quiet_NaN(), "nan"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shortestFloat(c.value), c.text) << c.text;
}

// Every finite float reads back to itself and shows a fraction or exponent.
TEST(FloatText, ReadsBackToTheSameFloat) {
    // The fixed seed gives the same bit patterns on every run, so a failure can be repeated.
    std::mt19937 random(7);
    for (int i = 0; i < 200000; ++i) {
        float v = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
        if (!std::isfinite(v))
            continue;
        std::string text = shortestFloat(v);
        ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
        // Bits are compared because == would take -0.0 and 0.0 as equal.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(std::strtof(text.c_str(), nullptr)),
                  std::bit_cast<std::uint32_t>(v))
            << text;
    }
}

} // namespace
