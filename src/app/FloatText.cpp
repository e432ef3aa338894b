#include "app/FloatText.h"

#include <charconv>
#include <cmath>

std::string shortestFloat(float v) {
    if (std::isnan(v))
        return "nan";
    if (std::isinf(v))
        return v < 0 ? "-inf" : "inf";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    std::string text(buf, end);
    // to_chars gives the shortest round-trip form; add ".0" where it has no
    // fractional part and no exponent ("6" -> "6.0", "1e+20" stays).
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return text;
}
