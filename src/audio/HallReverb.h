#pragma once

#include <cstdint>
#include <memory>

// The shared "medium hall": a stereo zita-rev1 reverb generated from
// HallReverb.dsp by faust at build time, 100 % wet, with its parameters fixed
// in that file. It takes a mono send and gives the two wet channels.
class HallReverb {
  public:
    explicit HallReverb(int sampleRate);
    ~HallReverb();
    HallReverb(const HallReverb&) = delete;
    HallReverb& operator=(const HallReverb&) = delete;

    // Audio thread. Wait-free: no allocation, no lock, no system call.
    // Overwrites outL and outR with the wet response to n samples of `in`.
    // While the input is silent and the tail has died away below -160 dBFS
    // the unit is not run at all and gives exact zeros, which keeps an idle
    // output digitally silent (the faust code feeds a tiny constant into its
    // delay lines against denormals) and costs nothing.
    void process(const float* in, float* outL, float* outR, std::int64_t n);

  private:
    struct Dsp;
    std::unique_ptr<Dsp> dsp;
    bool idle = true; // the last block was skipped or its output fell below the floor
};
