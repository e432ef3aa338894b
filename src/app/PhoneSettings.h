#pragma once

#include <chrono>
#include <cstdint>

#include "dsp/ChainParams.h"

// A phone's voice settings in the settings store: each cell of ChainParams
// saved under its word (ChainParams::cells).
struct PhoneSettings {
    // Receiver or main thread. Copies every value saved for phone id into
    // its cell (a cell with nothing saved keeps its value), unless the store
    // stays busy for `wait` (another process holds the database): then it
    // returns false and changes no cell. Never waits much longer than `wait`.
    static bool loadBriefly(ChainParams& params, std::uint64_t id, std::chrono::microseconds wait);
    // Main thread. Sets one cell and saves the value for phone id.
    static void save(ChainParams& params, std::uint64_t id, Param ChainParams::*cell, float value);
};
