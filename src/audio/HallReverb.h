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
    // Once input and output have stayed silent (the output below -160 dBFS)
    // for settleSamples, the unit is not run while the input stays silent
    // and gives exact zeros, which keeps an idle output digitally silent
    // (the faust code feeds a tiny constant into its delay lines against
    // denormals) and costs nothing.
    void process(const float* in, float* outL, float* outR, std::int64_t n);

    // Any thread, while no audio thread uses the unit: empties the delay
    // lines, so that no tail of earlier sound is heard.
    void clear();

    // Samples of silent input and output below the floor after which the
    // unit stops: longer than the way from the input to the first sound at
    // the output (pre-delay and diffusion, about 50 ms), so that a sound
    // still on its way through the delay lines is never cut off. 100 ms at
    // the mix rate.
    static constexpr std::int64_t settleSamples = 4800;

  private:
    struct Dsp;
    std::unique_ptr<Dsp> dsp;
    // Consecutive samples with silent input and output below the floor; the
    // unit is idle (not run) once this reaches settleSamples. A new unit
    // has empty delay lines and starts idle.
    std::int64_t quiet = settleSamples;
};
