#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/Block.h"
#include "audio/Concealment.h"
#include "audio/DriftFollower.h"
#include "audio/ReverbSend.h"
#include "dsp/ChainParams.h"
#include "dsp/VoiceChain.h"
#include "net/JitterBuffer.h"

struct Measurement;

// One of the six fixed player slots: jitter buffer, voice chain and its
// settings, reverb send and a waveform history of what it played.
class Singer {
  public:
    static constexpr std::int64_t waveSize = 256;
    static constexpr std::int64_t maxBlock = maxBlockFrames;
    static constexpr std::int64_t framesPerPoint = 480;

    // measurement: the click state when this is slot 0 in measure mode, else
    // nullptr.
    Singer(std::int64_t slot, double sampleRate, double jitterMs, double maxMs,
           Measurement* measurement = nullptr);
    Singer(const Singer&) = delete;
    Singer& operator=(const Singer&) = delete;

    // Audio thread. Wait-free: no allocation, no lock, no system call.
    // Fills every channel buffer with frameCount samples of the same mono
    // signal; requests above maxBlock are served in pieces.
    void render(std::int64_t frameCount, float* const* channels, int channelCount);

    // Main thread: sets the reverb send's mix from params.reverb (0 for the
    // measurement slot, which stays fully dry).
    void applyReverb();

    // Any thread: the last n waveform points, oldest first.
    std::vector<float> waveform(std::int64_t n) const;

    // Receiver thread writes, any thread reads.
    void setHost(const std::string& text);
    std::string host() const;

    // The arrival clock (net/ArrivalClock.h) in whole milliseconds. Any
    // thread.
    static std::int64_t nowMs();

    const std::int64_t slot;
    JitterBuffer jb;
    // Reads jb at the phone's own clock rate (audio thread only).
    DriftFollower follower;
    // Fills what jb could not deliver, before the voice chain (audio thread
    // only).
    Concealment concealment;
    ChainParams params;
    VoiceChain chain;
    ReverbSend reverb; // this singer's send into the shared hall reverb
    std::atomic<std::uint64_t> id{0};
    std::atomic<std::int64_t> lastSeen{0};
    std::atomic<std::int64_t> wavePos{0};
    // Any thread sets, the audio thread reads: the singer plays silence
    // (dry and reverb send alike) while set, fading over one block either
    // way. The waveform keeps what the chain made, so a muted singer's level
    // still shows. Not saved: a new binding starts unmuted.
    std::atomic<bool> muted{false};

  private:
    // Audio thread. Wait-free. n <= maxBlock; out holds n samples.
    void renderPiece(std::int64_t n, float* out);

    Measurement* const measurement;
    mutable std::mutex hostMutex;
    std::string hostText;
    std::unique_ptr<std::atomic<float>[]> wave;
    std::uint64_t followedId = 0; // the phone the follower's estimate belongs to
    float muteGain = 1.0f;        // audio thread: the gain the last piece ended on
    float wavePeak = 0.0f;
    std::int64_t waveCount = 0;
    std::unique_ptr<float[]> scratch;
};
