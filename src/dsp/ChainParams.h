#pragma once

#include <array>

#include "dsp/Param.h"

// The seven voice settings of one singer. Switches are on when greater than
// 0.5 and are written as 1.0 and 0.0. Nothing here is clamped.
struct ChainParams {
    Param volumeDb{6.0f}; // output gain in dB, added to the auto-level make-up
    Param gateDb{-50.0f}; // noise gate threshold, dB RMS
    Param level{0.6f};    // auto-level strength, 0..1
    Param gateOn{1.0f};   // switch: noise gate enabled
    Param lowCut{1.0f};   // switch: 110 Hz low cut enabled
    Param reverb{20.0f};  // reverb wet/dry mix in percent, 0..100
    // switch: feedback howls found and notched out; off for a phone with no
    // saved setting, because a sung note is still cut now and then
    // (docs/feedback.md)
    Param stopHowl{0.0f};

    // The word each cell is saved under in the per-phone settings store.
    struct Cell {
        const char* word;
        Param ChainParams::*param;
    };
    static constexpr std::array<Cell, 7> cells{{
        {"volume", &ChainParams::volumeDb},
        {"gate", &ChainParams::gateDb},
        {"level", &ChainParams::level},
        {"lowCut", &ChainParams::lowCut},
        {"gateOn", &ChainParams::gateOn},
        {"reverb", &ChainParams::reverb},
        {"stopHowl", &ChainParams::stopHowl},
    }};
    // The word of one cell ("" for a member that is not in the table).
    static constexpr const char* word(Param ChainParams::*param) {
        for (const Cell& c : cells)
            if (c.param == param)
                return c.word;
        return "";
    }
};
