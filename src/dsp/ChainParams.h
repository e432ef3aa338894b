#pragma once

#include "dsp/Param.h"

// The six voice settings of one singer. Switches are on when greater than
// 0.5 and are written as 1.0 and 0.0. Nothing here is clamped.
struct ChainParams {
    Param volumeDb{6.0f}; // output gain in dB, added to the auto-level make-up
    Param gateDb{-50.0f}; // noise gate threshold, dB RMS
    Param level{0.6f};    // auto-level strength, 0..1
    Param gateOn{1.0f};   // switch: noise gate enabled
    Param lowCut{1.0f};   // switch: 110 Hz low cut enabled
    Param reverb{20.0f};  // reverb wet/dry mix in percent, 0..100
};
