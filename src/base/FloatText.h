#pragma once

#include <string>

// The shortest decimal text that reads back as the same single-precision
// value, always with a fractional part: 6 -> "6.0", -50 -> "-50.0", 0.6 ->
// "0.6". Magnitudes from 0.0001 to 2^24 always print as plain decimals
// (100000.0); outside that an exponent is used where it is shorter (1e+20).
// Non-finite values print as "inf", "-inf" and "nan".
std::string shortestFloat(float v);
