#pragma once

#include <cstdint>

#include "dsp/ChainParams.h"

// A phone's voice settings in the settings store: each cell of ChainParams
// saved under its word (ChainParams::cells).
struct PhoneSettings {
    // Receiver or main thread. Copies every value the store's copy holds for
    // phone id into its cell (a cell with nothing saved keeps its value).
    // Returns true when those are the phone's saved values; false when the
    // store has not read the database yet (what this run saved is copied
    // all the same) or another thread holds the copy at this moment (no
    // cell changes). Never waits.
    static bool loadNow(ChainParams& params, std::uint64_t id);
    // Main thread. Sets one cell and saves the value for phone id.
    static void save(ChainParams& params, std::uint64_t id, Param ChainParams::*cell, float value);
};
