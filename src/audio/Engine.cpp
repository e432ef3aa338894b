#include "audio/Engine.h"

#include <algorithm>
#include <cstring>

#include <samplerate.h>

#include "audio/Block.h"
#include "audio/Denormals.h"
#include "audio/OutputDescription.h"
#include "audio/Singer.h"

namespace {

constexpr const char* clientName = "TunvoyReceiver";
// Frames of the 48 kHz mix rendered per resampler request.
constexpr std::int64_t chunkFrames = 64;
// Largest output piece handed to the resampler at once.
constexpr std::int64_t resampledFrames = maxBlockFrames;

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

} // namespace

Engine::Engine(std::vector<Singer*> singers_, std::uint32_t bufferFrames_)
    : singers(std::move(singers_)), bufferFrames(bufferFrames_), mix(singers),
      chunkL(std::make_unique<float[]>(chunkFrames)),
      chunkR(std::make_unique<float[]>(chunkFrames)),
      chunk(std::make_unique<float[]>(2 * chunkFrames)),
      resampled(std::make_unique<float[]>(2 * resampledFrames)) {}

Engine::~Engine() {
    if (client != nullptr) {
        if (active) {
            jack_deactivate(client);
        }
        jack_client_close(client);
    }
    if (resampler != nullptr) {
        src_delete(resampler);
    }
}

std::string Engine::start() {
    for (Singer* singer : singers) {
        singer->applyReverb();
    }
    jack_status_t status{};
    client = jack_client_open(clientName, JackNoStartServer, &status);
    if (client == nullptr) {
        return describeStatus(status);
    }
    outL = jack_port_register(client, "out_L", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    outR = jack_port_register(client, "out_R", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    if (outL == nullptr || outR == nullptr) {
        return "cannot register the JACK output ports";
    }

    const double serverRate = jack_get_sample_rate(client);
    if (serverRate > 0.0 && serverRate != OutputMix::sampleRate) {
        int error = 0;
        resampler = src_callback_new(&Engine::pull, SRC_SINC_FASTEST, 2, &error, this);
        if (resampler == nullptr) {
            return std::string("cannot create the resampler: ") + src_strerror(error);
        }
        ratio = serverRate / OutputMix::sampleRate;
    }

    if (jack_set_process_callback(client, &Engine::process, this) != 0) {
        return "cannot set the JACK process callback";
    }
    // The I/O buffer is requested before the client runs; a server that
    // refuses keeps its own size, which describeOutput then reports.
    jack_set_buffer_size(client, bufferFrames);
    if (jack_activate(client) != 0) {
        return "cannot activate the JACK client";
    }
    active = true;

    // out_L and out_R go to the first two playback ports. With a single one,
    // out_R stays unconnected: both channels on one port would add up the
    // dry voice twice and clip what the limiter kept below full scale.
    if (const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                            JackPortIsPhysical | JackPortIsInput)) {
        if (ports[0] != nullptr) {
            if (jack_connect(client, jack_port_name(outL), ports[0]) == 0) {
                connectedL = ports[0];
            }
            if (ports[1] != nullptr) {
                jack_connect(client, jack_port_name(outR), ports[1]);
            }
        }
        jack_free(ports);
    }
    return "";
}

std::string Engine::describeOutput() const {
    OutputFacts facts;
    if (client == nullptr) {
        return describeOutputFacts(facts);
    }
    facts.rate = jack_get_sample_rate(client);
    facts.frames = jack_get_buffer_size(client);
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
    // the start the port that out_L was connected to stands in for it.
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
    return describeOutputFacts(facts);
}

int Engine::process(jack_nframes_t frames, void* self) {
    return static_cast<Engine*>(self)->cycle(frames);
}

int Engine::cycle(jack_nframes_t frames) {
    flushDenormals();
    auto* left = static_cast<float*>(jack_port_get_buffer(outL, frames));
    auto* right = static_cast<float*>(jack_port_get_buffer(outR, frames));
    const auto n = static_cast<std::int64_t>(frames);
    if (resampler == nullptr) {
        mix.render(left, right, n);
        return 0;
    }
    float* inter = resampled.get();
    for (std::int64_t done = 0; done < n;) {
        const std::int64_t want = std::min(resampledFrames, n - done);
        long got = src_callback_read(resampler, ratio, want, inter);
        got = std::clamp<long>(got, 0, want);
        for (long i = 0; i < got; ++i) {
            left[done + i] = inter[2 * i];
            right[done + i] = inter[2 * i + 1];
        }
        if (got < want) {
            std::fill(left + done + got, left + n, 0.0f);
            std::fill(right + done + got, right + n, 0.0f);
            break;
        }
        done += want;
    }
    return 0;
}

long Engine::pull(void* self, float** data) {
    auto* engine = static_cast<Engine*>(self);
    float* l = engine->chunkL.get();
    float* r = engine->chunkR.get();
    float* inter = engine->chunk.get();
    engine->mix.render(l, r, chunkFrames);
    for (std::int64_t i = 0; i < chunkFrames; ++i) {
        inter[2 * i] = l[i];
        inter[2 * i + 1] = r[i];
    }
    *data = inter;
    return chunkFrames;
}
