#pragma once

#include <cstdint>
#include <vector>

#include <QString>

#include "live/MicDelay.h"

// The user interface's snapshot of one bound singer, rebuilt at every
// refresh of the live model. A row is identified by its phone id.
struct SingerRow {
    std::uint64_t id = 0;         // phone identifier; the row's identity
    std::int64_t slot = 0;        // singer slot, 0..5
    QString name;                 // nickname, or "Phone " + (slot + 1)
    float outDb = -90.0f;         // held output peak in dB, falling 1.5 dB per refresh, >= -100
    double bufferMs = 0.0;        // jitter buffer queue at the last statistics tick, ms
    std::int64_t dropouts = 0;    // underruns during the last second
    std::int64_t concealed = 0;   // packets concealed during the last second
    MicDelay micDelay{};          // microphone to the singer's port, at the last statistics tick
    std::vector<float> wave;      // last waveform points, oldest first; 0 silence, 1 full scale
    double lastSinging = 0.0;     // model time (s) of the last refresh that found singing; 0 never
    std::vector<float> notchedHz; // feedback notches in force, Hz, in notch order
    float howlGainDb = 0.0f;      // feedback's gain step-down in force, dB (0 or less)

    // All fields equal; floats compare as numbers, so a NaN never matches.
    friend bool operator==(const SingerRow&, const SingerRow&) = default;
};
