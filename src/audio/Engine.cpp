#include "audio/Engine.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <jack/metadata.h>

#include <samplerate.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "audio/Block.h"
#include "audio/OutputDescription.h"
#include "audio/Singer.h"

namespace {

constexpr const char* clientName = "TunvoyReceiver";

std::string describeStatus(jack_status_t status) {
    if (status & JackServerFailed) {
        return "no JACK server is running (start jackd, or PipeWire with its JACK support)";
    }
    if (status & JackVersionError) {
        return "the JACK server speaks another protocol version than this program's JACK library";
    }
    if (status & JackShmFailure) {
        return "cannot reach the JACK server's shared memory";
    }
    if (status & JackInitFailure) {
        return "the JACK server could not set up the client";
    }
    if (status & JackServerError) {
        return "the JACK server refused the client";
    }
    if (status & JackNameNotUnique) {
        return "the JACK client name is taken";
    }
    if (status & JackInvalidOption) {
        return "invalid JACK client option";
    }
    return "cannot open a JACK client";
}

std::string clientPart(const char* portName) {
    const char* colon = std::strchr(portName, ':');
    return colon != nullptr ? std::string(portName, colon) : std::string(portName);
}

bool mentionsBluez(const char* text) {
    return text != nullptr && std::strstr(text, "bluez") != nullptr;
}

// How often the engine's thread looks at what the callbacks reported, and
// how often it tries to open the client while the server is away.
constexpr auto lookInterval = std::chrono::milliseconds(50);
constexpr auto openInterval = std::chrono::seconds(1);
// An open that has not returned after this long is reported once.
constexpr auto openPatience = std::chrono::seconds(5);

// The physical ports that `port` is connected to.
std::vector<std::string> physicalConnections(jack_client_t* client, jack_port_t* port) {
    std::vector<std::string> physical;
    if (const char** connections = jack_port_get_connections(port)) {
        for (int i = 0; connections[i] != nullptr; ++i) {
            jack_port_t* other = jack_port_by_name(client, connections[i]);
            if (other != nullptr && (jack_port_flags(other) & JackPortIsPhysical) != 0) {
                physical.emplace_back(connections[i]);
            }
        }
        jack_free(connections);
    }
    return physical;
}

// libjack reports every failed attempt and lost connection on standard
// error; the engine says what happened in its own lines instead.
void silenceJackLibrary() {
    jack_set_error_function([](const char*) {});
    jack_set_info_function([](const char*) {});
}

// One open of the client, on a thread of its own so that an open that never
// returns holds up nothing but itself. Whoever gives up on it last closes
// what it opened.
struct OpenAttempt {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool abandoned = false;
    jack_client_t* client = nullptr;
    jack_status_t status{};
};

} // namespace

std::uint32_t requestedFrames(std::uint32_t frames) {
    return frames == 0 ? 0 : std::clamp(frames, minRequestFrames, maxRequestFrames);
}

void preparePipeWireLatency(std::uint32_t bufferFrames) {
    const std::uint32_t frames = requestedFrames(bufferFrames);
    if (frames == 0 || std::getenv("PIPEWIRE_LATENCY") != nullptr) {
        return;
    }
    const std::string value = std::to_string(frames) + "/" + std::to_string(OutputMix::sampleRate);
    setenv("PIPEWIRE_LATENCY", value.c_str(), 0);
}

Engine::Engine(std::vector<Singer*> singers_, std::uint32_t bufferFrames_)
    : singers(std::move(singers_)), bufferFrames(requestedFrames(bufferFrames_)), mix(singers),
      chunkL(std::make_unique<float[]>(chunkFrames)),
      chunkR(std::make_unique<float[]>(chunkFrames)),
      chunkVoices(std::make_unique<float[]>(singerCount * chunkFrames)),
      chunk(std::make_unique<float[]>(convertedChannels * chunkFrames)),
      resampled(std::make_unique<float[]>(convertedChannels * resampledFrames)) {
    for (std::size_t i = 0; i < singerCount; ++i) {
        names[i] = "Singer " + std::to_string(i + 1);
    }
    // Here rather than in start(): the owner makes the engine before it
    // starts other threads, and setenv must not race another's getenv.
    preparePipeWireLatency(bufferFrames);
}

Engine::~Engine() {
    quit.store(true, std::memory_order_release);
    wake.notify_all();
    if (worker.joinable()) {
        worker.join();
    }
    closeClient();
}

bool Engine::stop(std::chrono::milliseconds patience) {
    quit.store(true, std::memory_order_release);
    wake.notify_all();
    if (!worker.joinable()) {
        closeClient();
        return true;
    }
    std::unique_lock<std::mutex> lock(mutex);
    return ended.wait_for(lock, patience, [this] { return closed; });
}

std::unique_lock<std::mutex> Engine::holdGate() {
    return callGate != nullptr ? std::unique_lock<std::mutex>(*callGate)
                               : std::unique_lock<std::mutex>();
}

std::string Engine::start(EngineEvents events_) {
    silenceJackLibrary();
    for (Singer* singer : singers) {
        singer->applyReverb();
    }
    jack_status_t status{};
    bool hung = false;
    jack_client_t* opened = openWatched(status, &hung);
    if (opened == nullptr) {
        return hung ? "the JACK server does not answer" : describeStatus(status);
    }
    const std::string error = open(opened, false);
    if (!error.empty()) {
        return error;
    }
    describeNow();
    events = std::move(events_);
    worker = std::thread([this] { supervise(); });
    return "";
}

std::string Engine::open(jack_client_t* opened, bool again) {
    client = opened;
    lost.store(false, std::memory_order_release);
    lostReason[0] = '\0';
    outL = jack_port_register(client, "out_L", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    outR = jack_port_register(client, "out_R", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    if (outL == nullptr || outR == nullptr) {
        return "cannot register the JACK output ports";
    }
    for (std::size_t i = 0; i < singerCount; ++i) {
        const std::string name = "singer_" + std::to_string(i + 1);
        jack_port_t*& port = voicePorts[i];
        port =
            jack_port_register(client, name.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        if (port == nullptr) {
            return "cannot register the JACK output ports";
        }
    }

    std::string error;
    freeConverter(converter.exchange(makeConverter(jack_get_sample_rate(client), error)));
    if (!error.empty()) {
        return error;
    }

    // JACK calls the variant with the reason; PipeWire's JACK only the
    // plain one.
    jack_on_info_shutdown(client, &Engine::onShutdown, this);
    jack_on_shutdown(client, &Engine::onServerGone, this);
    if (jack_set_process_callback(client, &Engine::process, this) != 0 ||
        jack_set_buffer_size_callback(client, &Engine::onBufferSize, this) != 0 ||
        jack_set_sample_rate_callback(client, &Engine::onSampleRate, this) != 0 ||
        jack_set_port_registration_callback(client, &Engine::onPortRegistration, this) != 0 ||
        jack_set_port_connect_callback(client, &Engine::onPortConnect, this) != 0) {
        return "cannot set the JACK process callback";
    }
    // The I/O buffer is requested before the client runs; a server that
    // refuses keeps its own size, which describeOutput then reports.
    if (bufferFrames > 0) {
        jack_set_buffer_size(client, bufferFrames);
    }

    // Nothing that reached the singers while there was no output is played,
    // and no reverb tail from before.
    if (again) {
        keepQueuesEmpty();
        for (Singer* singer : singers) {
            singer->chain.reset();
        }
        mix.clear();
    }
    if (jack_activate(client) != 0) {
        return "cannot activate the JACK client";
    }
    active = true;
    runningNow.store(true, std::memory_order_release);
    connectOutputs();
    lostDevice = connectedL.empty();
    unfed = false;
    feeding.clear();
    if (!connectedL.empty()) {
        feeding.push_back(connectedL);
    }
    // The new ports have no names yet: the engine's thread sets them.
    {
        std::lock_guard<std::mutex> lock(mutex);
        applied.fill(std::string());
        namesChanged = true;
    }
    return "";
}

void Engine::connectOutputs() {
    // out_L and out_R go to the first two playback ports. With a single one,
    // out_R stays unconnected: both channels on one port would add up the
    // dry voice twice and clip what the limiter kept below full scale. A
    // connection that exists already is left as it is.
    const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                        JackPortIsPhysical | JackPortIsInput);
    if (ports == nullptr) {
        return;
    }
    const auto connect = [this](jack_port_t* port, const char* to, std::string& remembered) {
        if (jack_port_connected_to(port, to) ||
            jack_connect(client, jack_port_name(port), to) == 0) {
            remembered = to;
            return true;
        }
        return false;
    };
    if (ports[0] != nullptr) {
        connect(outL, ports[0], connectedL);
        if (ports[1] != nullptr) {
            connect(outR, ports[1], connectedR);
        }
    }
    jack_free(ports);
}

std::string Engine::describeOutput() const {
    std::lock_guard<std::mutex> lock(mutex);
    return description;
}

std::string Engine::describeNow() {
    OutputFacts facts;
    facts.rate = jack_get_sample_rate(client);
    facts.frames = jack_get_buffer_size(client);
    describedFrames = facts.frames;
    if (facts.rate > 0.0)
        describedPeriodMs.store(facts.frames * 1000.0 / facts.rate, std::memory_order_relaxed);
    jack_latency_range_t range{0, 0};
    jack_port_get_latency_range(outL, JackPlaybackLatency, &range);
    facts.latency = range.max;

    jack_port_t* device = nullptr;
    if (const char** connections = jack_port_get_connections(outL)) {
        for (int i = 0; connections[i] != nullptr && device == nullptr; ++i) {
            jack_port_t* port = jack_port_by_name(client, connections[i]);
            if (port != nullptr && (jack_port_flags(port) & JackPortIsPhysical) != 0) {
                device = port;
            }
        }
        jack_free(connections);
    }
    // The server publishes a new connection with its next cycle; right after
    // connecting, the port that out_L was connected to stands in for it.
    if (device == nullptr && !connectedL.empty()) {
        device = jack_port_by_name(client, connectedL.c_str());
    }
    if (device != nullptr) {
        const char* name = jack_port_name(device);
        facts.name = clientPart(name);
        // out_L's own range follows the device's once the server has
        // propagated it; right after connecting, the device tells it first.
        jack_latency_range_t deviceRange{0, 0};
        jack_port_get_latency_range(device, JackPlaybackLatency, &deviceRange);
        facts.latency = std::max(facts.latency, deviceRange.max);
        facts.bluetooth = mentionsBluez(name);
        const int size = jack_port_name_size();
        std::vector<char> first(static_cast<std::size_t>(size), '\0');
        std::vector<char> second(static_cast<std::size_t>(size), '\0');
        char* aliases[2] = {first.data(), second.data()};
        // The buffers start empty, so both can be checked whatever the
        // count says (a port may have only its second alias set).
        jack_port_get_aliases(device, aliases);
        facts.bluetooth =
            facts.bluetooth || mentionsBluez(first.data()) || mentionsBluez(second.data());
    }
    std::string text = describeOutputFacts(facts);
    std::lock_guard<std::mutex> lock(mutex);
    description = text;
    return text;
}

void Engine::setSingerName(std::int64_t slot, const std::string& name) {
    if (slot < 0 || slot >= static_cast<std::int64_t>(singerCount)) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::string& wanted = names[static_cast<std::size_t>(slot)];
        if (wanted == name) {
            return;
        }
        wanted = name;
        namesChanged = true;
    }
    wake.notify_all();
}

void Engine::report(const std::function<void(const std::string&)>& to, const std::string& text) {
    if (to) {
        to(text);
    }
}

void Engine::supervise() {
    auto nextOpen = std::chrono::steady_clock::now();
    while (!stopping()) {
        std::unique_lock<std::mutex> gate = holdGate();
        if (client != nullptr && lost.load(std::memory_order_acquire)) {
            std::string reason(lostReason.data());
            if (reason.empty()) {
                reason = "the server went away";
            }
            runningNow.store(false, std::memory_order_release);
            report(events.stopped, reason);
            closeClient();
            nextOpen = std::chrono::steady_clock::now();
        }
        if (client == nullptr) {
            keepQueuesEmpty();
            if (std::chrono::steady_clock::now() >= nextOpen) {
                nextOpen = std::chrono::steady_clock::now() + openInterval;
                jack_status_t status{};
                // The open may wait for long: not with the gate held.
                gate = {};
                jack_client_t* opened = openWatched(status);
                gate = holdGate();
                if (opened != nullptr && stopping()) {
                    client = opened; // closed below, before anything is set up
                } else if (opened != nullptr) {
                    const std::string error = open(opened, true);
                    if (error.empty()) {
                        failureReported = false;
                        report(events.output, describeNow());
                    } else {
                        // Said once, not at every retry.
                        if (!failureReported) {
                            failureReported = true;
                            report(events.stopped, error);
                        }
                        closeClient();
                    }
                }
            }
        } else {
            if (framesChanged.exchange(false, std::memory_order_acq_rel) &&
                jack_get_buffer_size(client) != describedFrames) {
                report(events.output, describeNow());
            }
            if (rateChanged.exchange(false, std::memory_order_acq_rel)) {
                followRate();
            }
            if (graphChanged.exchange(false, std::memory_order_acq_rel) || unfed) {
                followDevices();
            }
            applyNames();
        }
        gate = {};
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait_for(lock, lookInterval, [this] {
            return stopping() ||
                   (client != nullptr && (lost.load(std::memory_order_acquire) || namesChanged));
        });
    }
    // The end of the run (stop(), the destructor): no JACK call after this
    // close, which the end waits for.
    {
        std::unique_lock<std::mutex> gate = holdGate();
        closeClient();
    }
    std::lock_guard<std::mutex> lock(mutex);
    closed = true;
    ended.notify_all();
}

jack_client_t* Engine::openWatched(jack_status_t& status, bool* hungAtStart) {
    auto attempt = std::make_shared<OpenAttempt>();
    std::thread([attempt] {
        jack_status_t st{};
        jack_client_t* opened = jack_client_open(clientName, JackNoStartServer, &st);
        std::lock_guard<std::mutex> lock(attempt->mutex);
        if (attempt->abandoned) {
            if (opened != nullptr) {
                jack_client_close(opened);
            }
            return;
        }
        attempt->client = opened;
        attempt->status = st;
        attempt->finished = true;
        attempt->done.notify_all();
    }).detach();

    std::unique_lock<std::mutex> lock(attempt->mutex);
    const auto answered = [&attempt] { return attempt->finished; };
    if (!attempt->done.wait_for(lock, openPatience, answered)) {
        if (hungAtStart != nullptr) {
            // The open goes on alone and closes what it may still open.
            attempt->abandoned = true;
            *hungAtStart = true;
            return nullptr;
        }
        if (!hangReported) {
            hangReported = true;
            lock.unlock();
            report(events.stopped, "the JACK server does not answer");
            lock.lock();
        }
        while (!attempt->done.wait_for(lock, lookInterval, answered)) {
            if (stopping()) {
                attempt->abandoned = true;
                return nullptr;
            }
            keepQueuesEmpty();
        }
    }
    status = attempt->status;
    if (attempt->client != nullptr) {
        hangReported = false;
    }
    return attempt->client;
}

void Engine::awaitTellers() {
    // Closing a client cancels libjack's notification thread wherever it is.
    // When the server shuts down in order, that thread tells of the loss
    // first and then still handles the server's last messages, each under a
    // lock of the library; cancelled there, it keeps the lock for good, and
    // the close (and every later open) waits on it forever. The threads that
    // told end by themselves after their last message: wait for that, at
    // most a second. PipeWire's JACK cancels nothing and tells from a thread
    // that lives on: there the close follows at once.
    static const bool pipeWire = std::strstr(jack_get_version_string(), "PipeWire") != nullptr;
    if (pipeWire) {
        for (auto& teller : tellers) {
            teller.store(0, std::memory_order_release);
        }
        return;
    }
    const pid_t self = getpid();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        bool alive = false;
        for (const auto& teller : tellers) {
            const int tid = teller.load(std::memory_order_acquire);
            alive = alive || (tid != 0 && syscall(SYS_tgkill, self, tid, 0) == 0);
        }
        if (!alive || std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto& teller : tellers) {
        teller.store(0, std::memory_order_release);
    }
}

void Engine::closeClient() {
    runningNow.store(false, std::memory_order_release);
    // libjack needs the close to release a client whose server has gone;
    // it is the one call made on it, and it ends the client's audio thread.
    if (client != nullptr && lost.load(std::memory_order_acquire)) {
        awaitTellers();
    }
    if (client != nullptr) {
        if (active && !lost.load(std::memory_order_acquire)) {
            jack_deactivate(client);
        }
        jack_client_close(client);
    }
    client = nullptr;
    outL = outR = nullptr;
    for (Converter* c : retired) {
        freeConverter(c);
    }
    retired.clear();
    voicePorts.fill(nullptr);
    active = false;
    connectedL.clear();
    connectedR.clear();
    feeding.clear();
    unfed = false;
    freeConverter(converter.exchange(nullptr));
}

void Engine::keepQueuesEmpty() {
    // No audio thread runs: this thread stands in as the queues' reader.
    for (Singer* singer : singers) {
        singer->jb.discard();
    }
}

Engine::Converter* Engine::makeConverter(jack_nframes_t rate, std::string& error) {
    if (rate == 0 || rate == static_cast<jack_nframes_t>(OutputMix::sampleRate)) {
        return nullptr;
    }
    int code = 0;
    SRC_STATE* state =
        src_callback_new(&Engine::pull, SRC_SINC_FASTEST, convertedChannels, &code, this);
    if (state == nullptr) {
        error = std::string("cannot create the resampler: ") + src_strerror(code);
        return nullptr;
    }
    auto* c = new Converter;
    c->state = state;
    c->rate = rate;
    c->ratio = static_cast<double>(rate) / OutputMix::sampleRate;
    return c;
}

void Engine::freeConverter(Converter* c) {
    if (c != nullptr) {
        src_delete(c->state);
        delete c;
    }
}

void Engine::followRate() {
    const jack_nframes_t rate = jack_get_sample_rate(client);
    Converter* current = converter.load(std::memory_order_acquire);
    const jack_nframes_t now =
        current != nullptr ? current->rate : static_cast<jack_nframes_t>(OutputMix::sampleRate);
    if (rate == 0 || rate == now) {
        return;
    }
    std::string error;
    Converter* fresh = makeConverter(rate, error);
    if (!error.empty()) {
        return; // the old converter stays; the pitch is off, but audio goes on
    }
    const std::uint64_t seen = cycles.load(std::memory_order_acquire);
    Converter* old = converter.exchange(fresh, std::memory_order_acq_rel);
    // The cycle that may still use the old converter ends before the count
    // moves on twice; a server that stops cycling keeps it until the close.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (cycles.load(std::memory_order_acquire) < seen + 2 &&
           std::chrono::steady_clock::now() < deadline && !lost.load(std::memory_order_acquire)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (cycles.load(std::memory_order_acquire) >= seen + 2) {
        freeConverter(old);
    } else {
        retired.push_back(old);
    }
    report(events.output, describeNow());
}

void Engine::followDevices() {
    const std::vector<std::string> now = physicalConnections(client, outL);
    unfed = false;
    if (!now.empty()) {
        lostDevice = false;
        feeding = now;
    } else {
        // Only a device that went away while out_L fed it counts as lost; a
        // connection the user removed by hand stays removed while its device
        // is there. The ports out_L fed are kept until it feeds another:
        // jackd tells of a leaving client's ports when it deactivates, while
        // their names stay until the client closes, and it says nothing at
        // the close. Until they go, every look checks them again.
        for (const std::string& port : feeding) {
            if (jack_port_by_name(client, port.c_str()) == nullptr) {
                lostDevice = true;
            }
        }
        unfed = !lostDevice && !feeding.empty();
    }
    if (!lostDevice) {
        return;
    }
    connectedL.clear();
    connectOutputs();
    if (!connectedL.empty()) {
        lostDevice = false;
        feeding = {connectedL};
        report(events.output, describeNow());
    }
}

void Engine::applyNames() {
    std::array<std::string, singerCount> wanted;
    std::array<std::string, singerCount> done;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!namesChanged) {
            return;
        }
        wanted = names;
        done = applied;
        namesChanged = false;
    }
    // Only a name that differs from the one last set on the port is
    // written, one write per change: a write that fails is not repeated
    // until the name changes again or the client is opened anew. The end of
    // the run waits for the write under way, not for the rest.
    for (std::size_t i = 0; i < wanted.size() && !stopping(); ++i) {
        if (wanted[i] == done[i] || voicePorts[i] == nullptr) {
            continue;
        }
        const jack_uuid_t uuid = jack_port_uuid(voicePorts[i]);
        jack_set_property(client, uuid, JACK_METADATA_PRETTY_NAME, wanted[i].c_str(), "text/plain");
        std::lock_guard<std::mutex> lock(mutex);
        applied[i] = wanted[i];
    }
}

void Engine::onShutdown(jack_status_t, const char* reason, void* self) {
    auto* engine = static_cast<Engine*>(self);
    std::size_t n = 0;
    if (reason != nullptr) {
        for (; reason[n] != '\0' && n + 1 < engine->lostReason.size(); ++n) {
            engine->lostReason[n] = reason[n];
        }
    }
    engine->lostReason[n] = '\0';
    engine->noteTeller();
    engine->lost.store(true, std::memory_order_release);
}

void Engine::onServerGone(void* self) {
    // libjack calls this one too when a second thread of it sees the loss.
    auto* engine = static_cast<Engine*>(self);
    engine->noteTeller();
    engine->lost.store(true, std::memory_order_release);
}

void Engine::noteTeller() {
    const int tid = static_cast<int>(gettid());
    for (auto& teller : tellers) {
        int none = 0;
        if (teller.compare_exchange_strong(none, tid, std::memory_order_acq_rel) || none == tid) {
            return;
        }
    }
}

int Engine::onBufferSize(jack_nframes_t, void* self) {
    static_cast<Engine*>(self)->framesChanged.store(true, std::memory_order_release);
    return 0;
}

int Engine::onSampleRate(jack_nframes_t, void* self) {
    static_cast<Engine*>(self)->rateChanged.store(true, std::memory_order_release);
    return 0;
}

void Engine::onPortRegistration(jack_port_id_t, int, void* self) {
    static_cast<Engine*>(self)->graphChanged.store(true, std::memory_order_release);
}

void Engine::onPortConnect(jack_port_id_t, jack_port_id_t, int, void* self) {
    static_cast<Engine*>(self)->graphChanged.store(true, std::memory_order_release);
}
