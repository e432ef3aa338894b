#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/Biquad.h"
#include "dsp/ChainParams.h"
#include "dsp/Param.h"

// The per-singer voice processing: low cut, noise gate, auto-level, volume,
// limiter and hard clip, in place on mono float blocks. The settings are read
// from the shared ChainParams once per block.
class VoiceChain {
public:
    VoiceChain(ChainParams& params, double sampleRate);
    VoiceChain(const VoiceChain&) = delete;
    VoiceChain& operator=(const VoiceChain&) = delete;

    // Audio thread (or the offline mode's main thread). Wait-free: no
    // allocation, no lock, no system call. count >= 0.
    void process(float* samples, std::int64_t count);

    ChainParams& p;
    // Published meters: largest |sample| since a reader last reset the cell.
    Param inPeak{0.0f};
    Param outPeak{0.0f};
    std::atomic<bool> gateOpen{false};

    // Private to process; public so that tests can check the derived values.
    float rate;
    Biquad hp1, hp2;
    float gEnv = 0.0f, gGain = 0.0f;
    std::int64_t hold = 0;
    float pEnv = 0.0f;
    std::int64_t above = 0;
    float cEnv = 0.0f;
    float lim = 1.0f;
    float gRms, pRel, gOpen, gClose, cAtk, cRel, lRel;
    std::int64_t holdSamples, confirmSamples;
};
