#pragma once

#include <optional>
#include <string_view>

// What a guest's page may ask for its own singer, as its data channel says
// it in text: "mute 1" or "mute 0", and "echo P" with P a whole percentage
// of the reverb send, 0 to 100. Nothing else: any other text, a number out
// of range or in another form, or anything longer, is no wish.
struct GuestWish {
    enum class Kind { mute, echo };
    Kind kind = Kind::mute;
    float value = 0.0f; // mute: 1 or 0; echo: 0 to 100

    static std::optional<GuestWish> parse(std::string_view text);
};
