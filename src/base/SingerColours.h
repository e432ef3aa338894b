#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/Singers.h"

// Each singer slot's colour, as 0xRRGGBB: the name on its overlay card and
// the "You are singer N" line on its guest's page, so that a guest finds
// their card on the TV. Bright enough to read on the cards' near-black and
// the page's dark background, and far apart on the colour circle.
constexpr std::array<std::uint32_t, singerCount> singerColours{
    0xff6b6b, // 1: coral
    0xffb13b, // 2: orange
    0xffe14d, // 3: yellow
    0x5ad17a, // 4: green
    0x4dabf7, // 5: blue
    0xc98bff, // 6: violet
};

// The colour of `slot` (0 to singerCount - 1) as "#rrggbb"; white for any
// other slot.
inline std::string singerColourHex(std::size_t slot) {
    const std::uint32_t rgb = slot < singerColours.size() ? singerColours[slot] : 0xffffff;
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "#";
    for (int shift = 20; shift >= 0; shift -= 4)
        out += digits[(rgb >> shift) & 0xf];
    return out;
}
