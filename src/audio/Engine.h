#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <jack/jack.h>

#include "audio/Block.h"
#include "audio/OutputMix.h"
#include "base/Singers.h"

struct SRC_STATE_tag;
class SessionRecorder;
class VoiceRings;
class Singer;

// What the engine tells its owner after the start, on the engine's own
// thread. Either may be empty.
struct EngineEvents {
    // The output stopped: the server went away (its reason), an open of the
    // client has not returned within 5 s, or a reopened client could not be
    // set up (what failed; said once until an open succeeds).
    std::function<void(const std::string& reason)> stopped;
    // The output runs with a new description: the client is open again, the
    // buffer size or the rate changed, or out_L was connected to a new
    // device.
    std::function<void(const std::string& description)> output;
};

// The program's JACK client "TunvoyReceiver": two output ports out_L and
// out_R carrying the mix of the six singers (OutputMix), connected to the
// first two physical playback ports, and six ports singer_1 .. singer_6 with
// each singer's own voice (never connected by the program). When the server
// does not run at the mix rate (48 kHz), everything is resampled to the
// server's rate. The engine never starts a JACK server itself.
//
// After start() a thread of the engine's own keeps the client alive: when
// the server goes away it reports it, closes the dead client, keeps the
// singers' queues empty and opens the client again once a second; it follows
// buffer-size and rate changes and devices that come and go, and sets the
// per-singer ports' names (the one thread that writes JACK metadata, and
// only a name that changed). stop() ends it with the client closed. The
// real-time callback only renders.
class Engine {
  public:
    // Main thread, before other threads run. Allocates the mix and every
    // buffer of the audio thread and sets PIPEWIRE_LATENCY when it is unset
    // (see preparePipeWireLatency). bufferFrames: the output I/O buffer that
    // start() (and every later open) requests, in frames, brought within
    // what the engine asks a server for (requestedFrames); 0 asks for none.
    Engine(std::vector<Singer*> singers, std::uint32_t bufferFrames);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Main thread. Sets every singer's reverb mix (applyReverb), opens the
    // client, requests bufferFrames (unless 0), activates the
    // client and connects the outputs. On success the engine's thread starts
    // and reports to `events` from then on. Returns "" on success or what
    // went wrong, in words; a server that does not answer the open within
    // 5 s gives "the JACK server does not answer".
    std::string start(EngineEvents events = {});

    // Any thread: device name, rate, buffer size and output delay in one line
    // (see describeOutputFacts), as last described; the start's description
    // right after start().
    std::string describeOutput() const;
    // Any thread: the output's period (its buffer size over its rate) in ms,
    // as last described; 0 before the first start.
    double periodMs() const { return describedPeriodMs.load(std::memory_order_relaxed); }

    // Any thread but the audio thread: the pretty-name metadata of port
    // singer_<slot + 1>. The engine's thread sets it on the port, now or as
    // soon as the client is open again.
    void setSingerName(std::int64_t slot, const std::string& name);

    // Main thread, before start(): the audio thread hands every cycle's mix
    // and voices at 48 kHz (before any resampling to the server's rate) to
    // r->capture. nullptr: no recording.
    void setRecorder(SessionRecorder* r) { recorder = r; }
    // Main thread, before start(): the audio thread hands every cycle's
    // voices at 48 kHz to rings->write as well (the singers' own capture
    // streams, src/mics). nullptr: none.
    void setVoiceRings(VoiceRings* rings) { voiceRings = rings; }

    // Main thread, before start(): the engine's thread holds `gate` through
    // every round of its JACK calls (never while it waits for an open or
    // sleeps), so that a thread that takes it and then ends the process
    // never cuts a JACK call short. nullptr: no gate.
    void setCallGate(std::mutex* gate) { callGate = gate; }

    // Any thread but the engine's and the audio thread; once, at the end of
    // the run. The engine's thread makes no JACK call after its current one
    // (a metadata write cut short by the process's end would leave JACK's
    // metadata database locked for every later client of the server) and
    // closes the client; this waits at most `patience` for that. Returns
    // whether the client is closed. Without a running engine thread the
    // calling thread closes the client itself.
    bool stop(std::chrono::milliseconds patience);

    // Any thread: the output runs (the client is open and active).
    bool running() const { return runningNow.load(std::memory_order_acquire); }

  private:
    // Frames of the 48 kHz mix rendered per resampler request.
    static constexpr std::int64_t chunkFrames = 64;
    // Largest output piece handed to the resampler at once.
    static constexpr std::int64_t resampledFrames = maxBlockFrames;
    // The mix's two channels and the six voices travel through one converter.
    static constexpr int convertedChannels = 2 + singerCount;

    // Audio thread (EngineCycle.cpp). Wait-free: no allocation, no lock, no
    // system call.
    static int process(jack_nframes_t frames, void* self);
    int cycle(jack_nframes_t frames);
    // Audio thread (inside src_callback_read). Wait-free. Renders one chunk
    // of the 48 kHz mix and voices, interleaved, for the resampler.
    static long pull(void* self, float** data);
    // Audio thread. Wait-free. Hands the sound card's rate against the
    // system clock (JACK's filtered cycle period) to every singer's drift
    // follower.
    void publishReaderRate(jack_nframes_t frames);

    // JACK's notification threads (possibly the audio thread). Wait-free:
    // they only store atomics for the engine's thread (and ask the kernel
    // for their own thread id, which does not block).
    static void onShutdown(jack_status_t code, const char* reason, void* self);
    static void onServerGone(void* self);
    static int onBufferSize(jack_nframes_t frames, void* self);
    static int onSampleRate(jack_nframes_t rate, void* self);
    static void onPortRegistration(jack_port_id_t port, int registered, void* self);
    static void onPortConnect(jack_port_id_t a, jack_port_id_t b, int connected, void* self);
    void noteTeller();

    // Engine thread (the calling thread for the first open). Sets up an
    // opened client; `again` when it replaces one whose server went away.
    std::string open(jack_client_t* opened, bool again);
    void connectOutputs();
    std::string describeNow();
    // Engine thread, or the destructor once that thread has ended: closes
    // the client, dead or not, and forgets its ports and converters.
    void closeClient();
    void awaitTellers();
    void supervise();
    // Opens the client on a thread of its own. An open that has not
    // returned within 5 s is, at start-up (hungAtStart given), abandoned and
    // *hungAtStart set; later, reported once as stopped and waited for
    // until it returns or the engine stops.
    jack_client_t* openWatched(jack_status_t& status, bool* hungAtStart = nullptr);
    void keepQueuesEmpty();
    void followRate();
    void followDevices();
    void applyNames();
    // The call gate, held (when there is one) through a round of JACK calls.
    std::unique_lock<std::mutex> holdGate();
    void report(const std::function<void(const std::string&)>& to, const std::string& text);
    bool stopping() const { return quit.load(std::memory_order_acquire); }

    // One converter from the 48 kHz mix to the server rate.
    struct Converter {
        SRC_STATE_tag* state = nullptr;
        double ratio = 1.0; // server rate / mix rate
        jack_nframes_t rate = 0;
    };
    Converter* makeConverter(jack_nframes_t rate, std::string& error);
    static void freeConverter(Converter* c);

    std::vector<Singer*> singers;
    const std::uint32_t bufferFrames; // as requested of the server, 0 for none
    OutputMix mix;
    SessionRecorder* recorder = nullptr;
    VoiceRings* voiceRings = nullptr;
    EngineEvents events;

    // The client and its ports: written by the engine's thread while the
    // audio thread does not run, read by the audio thread while it runs.
    jack_client_t* client = nullptr;
    jack_port_t* outL = nullptr;
    jack_port_t* outR = nullptr;
    std::array<jack_port_t*, singerCount> voicePorts{};
    bool active = false;
    std::string connectedL; // the playback port out_L was connected to, if any
    std::string connectedR;
    bool lostDevice = false;          // out_L's device went away (or there was none)
    std::vector<std::string> feeding; // physical ports out_L fed last
    bool unfed = false;               // out_L feeds none of them, and they are all there
    jack_nframes_t describedFrames = 0;
    std::atomic<double> describedPeriodMs{0.0};

    // Set by JACK's callbacks, taken by the engine's thread.
    std::atomic<bool> lost{false};
    std::array<char, 256> lostReason{};
    std::atomic<bool> framesChanged{false};
    std::atomic<bool> rateChanged{false};
    std::atomic<bool> graphChanged{false};
    std::atomic<bool> runningNow{false};
    // The threads of libjack that told of the loss (kernel thread ids, 0 for
    // none): the dead client is closed only once they have ended.
    std::array<std::atomic<int>, 2> tellers{};

    // Resampling, used only when the server rate is not the mix rate. The
    // audio thread loads the pointer once per cycle; the engine's thread
    // swaps it and frees the old one once the audio thread has moved on.
    std::atomic<Converter*> converter{nullptr};
    std::atomic<std::uint64_t> cycles{0};
    std::vector<Converter*> retired; // replaced while the audio thread did not cycle
    std::unique_ptr<float[]> chunkL, chunkR, chunkVoices,
        chunk;                          // one chunk, planar and interleaved
    std::unique_ptr<float[]> resampled; // interleaved output piece

    // The engine's thread and what it is told from outside.
    std::thread worker;
    std::atomic<bool> quit{false};
    std::mutex* callGate = nullptr;
    mutable std::mutex mutex; // guards the fields below, never taken by the audio thread
    std::condition_variable wake;
    std::string description;
    std::array<std::string, singerCount> names;   // wanted pretty-names
    std::array<std::string, singerCount> applied; // set on the open client
    bool namesChanged = false;
    bool closed = false; // the engine's thread has closed the client and ended
    std::condition_variable ended;
    bool hangReported = false;    // engine thread: the hung open has been reported
    bool failureReported = false; // engine thread: a failed reopen has been reported
};

// The I/O buffer the engine asks a server for when the user wants
// bufferFrames: the nearest of 16 and 4096 outside that range, 0 (ask for
// nothing) for 0. The server is shared with other programs and keeps the
// size after the receiver ends; a period of a few frames would make every
// client on it run thousands of cycles a second.
constexpr std::uint32_t minRequestFrames = 16;
constexpr std::uint32_t maxRequestFrames = 4096;
std::uint32_t requestedFrames(std::uint32_t bufferFrames);

// Any thread, before the first JACK client opens: when PIPEWIRE_LATENCY is
// unset and requestedFrames(bufferFrames) > 0, sets it to "<frames>/48000"
// with that figure, so that PipeWire's JACK asks for the same quantum as
// jack_set_buffer_size. A value the user set is left alone.
void preparePipeWireLatency(std::uint32_t bufferFrames);
