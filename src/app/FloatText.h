#pragma once

#include <string>

// The shortest decimal text that reads back as the same single-precision
// value, always with a fractional part: 6 -> "6.0", -50 -> "-50.0", 0.6 ->
// "0.6". Non-finite values print as "inf", "-inf" and "nan".
std::string shortestFloat(float v);
