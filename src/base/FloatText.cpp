#include "base/FloatText.h"

#include <charconv>
#include <cmath>

std::string shortestFloat(float v) {
    if (std::isnan(v))
        return "nan";
    if (std::isinf(v))
        return v < 0 ? "-inf" : "inf";
    // Plain decimals from 0.0001 up to 2^24, where a float still holds every
    // whole number (100000.0, 0.0001); beyond that the shorter of the plain
    // and the exponent form (1e+20, 1e-05).
    const float magnitude = std::fabs(v);
    const bool plain = magnitude == 0.0f || (magnitude >= 1e-4f && magnitude <= 0x1p24f);
    char buf[64];
    auto [end, ec] = plain ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed)
                           : std::to_chars(buf, buf + sizeof buf, v);
    std::string text(buf, end);
    // to_chars gives the shortest form that reads back as v; add ".0" where
    // it has no fractional part and no exponent ("6" -> "6.0", "1e+20" stays).
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return text;
}
