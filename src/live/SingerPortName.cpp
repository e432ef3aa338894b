/*
 * Builds a singer's label; an empty nickname counts as none, so slot 0 with id 255 and no nickname
 * gives "Singer 1 (ff)".
 */
#include "live/SingerPortName.h"

#include <cstdio>

std::string singerPortName(std::int64_t slot, std::uint64_t id,
                           const std::optional<std::string>& nickname) {
    if (id != 0 && nickname && !nickname->empty()) {
        return *nickname;
    }
    std::string text = "Singer " + std::to_string(slot + 1);
    if (id != 0) {
        char hex[24];
        std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(id));
        text += " (" + std::string(hex) + ")";
    }
    return text;
}
