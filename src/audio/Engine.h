#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <jack/jack.h>

#include "audio/OutputMix.h"

struct SRC_STATE_tag;
class Singer;

// The program's JACK client "TunvoyReceiver": two output ports out_L and
// out_R carrying the mix of the six singers (OutputMix), connected to the
// first two physical playback ports. When the server does not run at the
// mix rate (48 kHz), the mix is resampled to the server's rate.
// The engine never starts a JACK server itself.
class Engine {
  public:
    // Main thread. Allocates the mix and every buffer of the audio thread.
    // bufferFrames: the output I/O buffer that start() requests, in frames.
    Engine(std::vector<Singer*> singers, std::uint32_t bufferFrames);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Main thread. Sets every singer's reverb mix (applyReverb), opens the
    // client, requests bufferFrames (unchecked), activates the client and
    // connects the outputs. Returns "" on success or what went wrong, in
    // words.
    std::string start();

    // Main thread, after a successful start: device name, rate, buffer size
    // and output delay in one line (see describeOutputFacts).
    std::string describeOutput() const;

  private:
    // Audio thread. Wait-free: no allocation, no lock, no system call.
    static int process(jack_nframes_t frames, void* self);
    int cycle(jack_nframes_t frames);
    // Audio thread (inside src_callback_read). Wait-free. Renders one chunk
    // of the 48 kHz mix, interleaved, for the resampler.
    static long pull(void* self, float** data);

    std::vector<Singer*> singers;
    const std::uint32_t bufferFrames;
    OutputMix mix;
    jack_client_t* client = nullptr;
    jack_port_t* outL = nullptr;
    jack_port_t* outR = nullptr;
    bool active = false;
    std::string connectedL; // the playback port out_L was connected to, if any

    // Resampling, used only when the server rate is not the mix rate.
    SRC_STATE_tag* resampler = nullptr;
    double ratio = 1.0;                             // server rate / mix rate
    std::unique_ptr<float[]> chunkL, chunkR, chunk; // one mix chunk, planar and interleaved
    std::unique_ptr<float[]> resampled;             // interleaved output piece
};
