#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "audio/Block.h"
#include "audio/HallReverb.h"
#include "net/StreamDatagram.h"

class Singer;

// The mixing core of the output, independent of any audio server: renders
// every singer, splits each voice by its own wet/dry mix m into a dry part
// (1 - m) * x and a send m * x, runs the summed send through one shared hall
// reverb and adds the wet result to the summed dry signal, at unity gain.
// Because every singer's reverb would have the same preset and the reverb is
// linear and time-invariant, this equals a reverb per singer at the cost of
// one: sum((1 - m_i) x_i + m_i R(x_i)) = sum((1 - m_i) x_i) + R(sum(m_i x_i)).
class OutputMix {
  public:
    static constexpr std::int64_t maxBlock = maxBlockFrames;
    static constexpr int sampleRate = static_cast<int>(StreamDatagram::streamRate);

    // Main thread. Allocates every buffer the audio thread needs.
    explicit OutputMix(std::vector<Singer*> singers);
    OutputMix(const OutputMix&) = delete;
    OutputMix& operator=(const OutputMix&) = delete;

    // Audio thread. Wait-free: no allocation, no lock, no system call.
    // Overwrites n frames of left and right at 48 kHz; any n, served in
    // pieces of at most maxBlock. When `voices` is given, voices[i] (unless
    // nullptr) also gets n frames of singer i's own voice: after its voice
    // chain, before its reverb send and the mix.
    void render(float* left, float* right, std::int64_t n, float* const* voices = nullptr);

    // Any thread, while no audio thread renders: empties the shared reverb,
    // so that the next sound starts without an old tail.
    void clear();

  private:
    void renderPiece(float* left, float* right, std::int64_t n, float* const* voices,
                     std::int64_t offset);

    std::vector<Singer*> singers;
    HallReverb reverb;
    std::unique_ptr<float[]> voice; // one singer's block
    std::unique_ptr<float[]> send;  // the reverb bus
    std::unique_ptr<float[]> wetLeft;
    std::unique_ptr<float[]> wetRight;
};
