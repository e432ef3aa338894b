#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "settings/Settings.h"

namespace testsupport {

// The float saved for phone id under word, read as the receiver thread
// reads it, again while another thread holds the copy.
inline std::optional<float> savedFloat(const std::string& word, std::uint64_t id) {
    for (;;) {
        if (auto floats = Settings::savedFloatsNow(id, {word}))
            return floats->front();
        std::this_thread::yield();
    }
}

} // namespace testsupport
