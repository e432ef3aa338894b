/*
 * Turns one text into a wish: the two mute forms by exact comparison, echo by its prefix and then
 * its digits.
 */
#include "web/GuestWish.h"

std::optional<GuestWish> GuestWish::parse(std::string_view text) {
    if (text == "mute 1")
        return GuestWish{Kind::mute, 1.0f};
    if (text == "mute 0")
        return GuestWish{Kind::mute, 0.0f};
    constexpr std::string_view echo = "echo ";
    if (text.substr(0, echo.size()) != echo)
        return std::nullopt;
    const std::string_view digits = text.substr(echo.size());
    // One to three digits, no sign, no leading zero but for 0 itself.
    if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0'))
        return std::nullopt;
    // Three digits at most keep the sum within 999, so it can't overflow before the range test:
    // echo 100 passes, echo 101 does not.
    int percent = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        percent = percent * 10 + (c - '0');
    }
    if (percent > 100)
        return std::nullopt;
    return GuestWish{Kind::echo, static_cast<float>(percent)};
}
