#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/Biquad.h"
#include "dsp/ChainParams.h"
#include "dsp/HowlSuppressor.h"
#include "dsp/Param.h"

// The per-singer voice processing: low cut, feedback notches, noise gate,
// auto-level, volume, limiter and hard clip, in place on mono float blocks;
// with stopHowl on, a howl detector listens to the output (HowlSuppressor). The settings are read
// from the shared ChainParams once per block, so a set on a cell is heard
// from the next block on. All arithmetic is single precision.
class VoiceChain {
  public:
    // Derives the coefficients for sampleRate and designs the 110 Hz low cut.
    // Not real-time (calls exp, sin and cos).
    VoiceChain(ChainParams& params, double sampleRate);
    VoiceChain(const VoiceChain&) = delete;
    VoiceChain& operator=(const VoiceChain&) = delete;

    // Audio thread (or the offline mode's main thread). Wait-free: no
    // allocation, no lock, no system call. count >= 0; 0 changes nothing.
    void process(float* samples, std::int64_t count);

    // The state of a new chain (filters empty, gate closed, levels at rest),
    // settings and meters untouched. On the audio thread, or on another
    // thread while no audio thread runs.
    void reset();

    ChainParams& p;
    // Published meters, raised at the end of each block: the largest |sample|
    // of the raw input and of the output since a reader last reset the cell
    // (readers reset outPeak with exchange(0.0f)).
    Param inPeak{0.0f};
    Param outPeak{0.0f};
    // Set when the gate's target was open for a sample of a block; the chain
    // never clears it.
    std::atomic<bool> gateOpen{false};
    // Feedback detector, notches and gain step-down; runs only while
    // stopHowl is on, and is cleared when it goes off.
    HowlSuppressor howl;

    // Private to process; public so that tests can check the derived values
    // and the state.
    float rate;
    Biquad hp1, hp2;        // the two low-cut sections
    float gEnv = 0.0f;      // gate detector: smoothed mean square
    float gGain = 0.0f;     // gate gain applied, 0..1; starts closed
    std::int64_t hold = 0;  // samples left before the gate may close
    float pEnv = 0.0f;      // gate detector: peak envelope
    std::int64_t above = 0; // consecutive voice-like samples above the threshold
    float cEnv = 0.0f;      // auto-level detector, linear amplitude
    float lim = 1.0f;       // limiter gain
    bool howlWasOn = false; // stopHowl at the previous block
    // One-pole coefficients e^(-1/(t * rate)).
    float gRms, pRel, gOpen, gClose, cAtk, cRel, lRel;
    std::int64_t holdSamples;    // 120 ms
    std::int64_t confirmSamples; // 6 ms
};
