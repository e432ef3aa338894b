#include "Loopback.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <vector>

#include "Faults.h"
#include "Link.h"
#include "Source.h"

namespace {

// Samples that the JACK process callback hands to the sending loop: a
// single-producer, single-consumer ring with atomic positions.
struct Loopback {
    static constexpr std::int64_t ringSize = 1 << 16;
    jack_client_t* client = nullptr;
    jack_port_t* input = nullptr;
    std::unique_ptr<std::atomic<float>[]> ring { new std::atomic<float>[ ringSize ] };
    std::atomic<std::int64_t> written{0};
    std::atomic<std::int64_t> overruns{0};
    std::int64_t readPos = 0;

    // Audio thread. Wait-free: no allocation, no lock, no system call.
    static int process(jack_nframes_t n, void* self) {
        auto* l = static_cast<Loopback*>(self);
        const auto* in = static_cast<const float*>(jack_port_get_buffer(l->input, n));
        const std::int64_t w = l->written.load(std::memory_order_relaxed);
        for (jack_nframes_t i = 0; i < n; ++i)
            l->ring[static_cast<std::size_t>((w + i) & (ringSize - 1))].store(
                in[i], std::memory_order_relaxed);
        l->written.store(w + n, std::memory_order_release);
        return 0;
    }
};

// The room between the speakers and the phone in room mode: what the
// speakers play reaches the microphone after a delay, coloured by peaking
// resonances (audio-EQ-cookbook, double precision) and scaled by the loop
// gain; the singer's source is added to it.
struct Room {
    struct Peak {
        double b0, b1, b2, a1, a2, z1 = 0.0, z2 = 0.0;
        double step(double x) {
            const double y = b0 * x + z1;
            z1 = b1 * x - a1 * y + z2;
            z2 = b2 * x - a2 * y;
            return y;
        }
    };
    Room(const Options& o, double rate)
        : line(static_cast<std::size_t>(std::llround(o.roomDelayMs * rate / 1000.0)), 0.0f),
          gain(std::pow(10.0, o.roomGainDb / 20.0)),
          closeAt(static_cast<std::int64_t>(o.roomFromSeconds * rate)) {
        for (double hz : o.roomPeaksHz) {
            const double A = std::pow(10.0, o.roomBoostDb / 40.0);
            const double w = 2.0 * M_PI * hz / rate;
            const double alpha = std::sin(w) / (2.0 * o.roomQ);
            const double n = 1.0 + alpha / A;
            peaks.push_back({(1.0 + alpha * A) / n, -2.0 * std::cos(w) / n, (1.0 - alpha * A) / n,
                             -2.0 * std::cos(w) / n, (1.0 - alpha / A) / n});
        }
    }
    // Replaces what the speakers played by what the microphone hears.
    void apply(float* block, std::int64_t n, Source& source) {
        mix.resize(static_cast<std::size_t>(n));
        source.fill(mix.data(), n);
        for (std::int64_t i = 0; i < n; ++i) {
            float heard = block[i];
            if (!line.empty()) {
                std::swap(heard, line[at]);
                at = (at + 1) % line.size();
            }
            double y = heard;
            for (Peak& p : peaks)
                y = p.step(y);
            const bool closed = done++ >= closeAt;
            block[i] =
                (closed ? static_cast<float>(gain * y) : 0.0f) + mix[static_cast<std::size_t>(i)];
        }
    }
    std::vector<float> line;
    std::size_t at = 0;
    double gain;
    std::int64_t closeAt; // samples streamed before the loop closes
    std::int64_t done = 0;
    std::vector<Peak> peaks;
    std::vector<float> mix;
};

} // namespace

jack_client_t* openJack(const char* name) {
    jack_status_t status{};
    return jack_client_open(name, JackNoStartServer, &status);
}

int loopback(Options o) {
    Loopback l;
    l.client = openJack("tunvoy-phone");
    if (!l.client)
        fail("no JACK server is running", 1);
    o.rate = jack_get_sample_rate(l.client);
    l.input = jack_port_register(l.client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(l.client, &Loopback::process, &l);
    if (!l.input || jack_activate(l.client) != 0)
        fail("cannot activate the JACK client", 1);
    const std::string self = std::string(jack_get_client_name(l.client)) + ":in";

    const bool inRoom = !o.roomPorts.empty();
    const std::vector<std::string>& ports = inRoom ? o.roomPorts : o.loopbackPorts;
    std::optional<Source> source;
    std::optional<Room> room;
    if (inRoom) {
        source = sourceFor(o);
        room.emplace(o, o.rate);
    }

    Link link(o);
    // Each packet meets the network's faults when it is made, and leaves
    // when it is due.
    Faults faults(o);
    std::printf("phone %llx streaming JACK %s of", static_cast<unsigned long long>(o.id),
                inRoom ? "room" : "loopback");
    for (const auto& p : ports)
        std::printf(" %s", p.c_str());
    if (inRoom) {
        std::printf(" (delay %g ms, loop gain %g dB from %g s, resonances", o.roomDelayMs,
                    o.roomGainDb, o.roomFromSeconds);
        for (double hz : o.roomPeaksHz)
            std::printf(" %g Hz", hz);
        std::printf(" +%g dB Q %g) with %s", o.roomBoostDb, o.roomQ, source->describe().c_str());
    }
    std::printf(" to %s port %s (%lld frames, %.0f Hz)\n", o.host.c_str(), o.port.c_str(),
                static_cast<long long>(o.frames), o.rate);

    std::vector<bool> connected(ports.size(), false);
    double nextConnect = 0.0;
    std::vector<float> block(static_cast<std::size_t>(std::max<std::int64_t>(o.frames, 1)));
    std::uint32_t position = o.position;
    const double end = o.seconds > 0.0 ? monotonicSeconds() + o.seconds : 1e300;
    long long packets = 0;
    // With a drift: the fractional JACK position of the next sample, the
    // time the first packet was due, and the phone's packet period.
    const double step = 1.0 / (1.0 + o.driftPpm * 1e-6);
    double at = 0.0;
    double start = -1.0;
    const double packetSeconds = static_cast<double>(o.frames) * step / o.rate;
    while (monotonicSeconds() < end) {
        // The ports may appear later (the receiver starts after us): retry.
        if (monotonicSeconds() >= nextConnect) {
            for (std::size_t i = 0; i < connected.size(); ++i) {
                if (connected[i])
                    continue;
                const int r = jack_connect(l.client, ports[i].c_str(), self.c_str());
                if (r == 0 || r == EEXIST) {
                    connected[i] = true;
                    std::printf("listening to %s\n", ports[i].c_str());
                }
            }
            nextConnect = monotonicSeconds() + 0.5;
        }
        const std::int64_t w = l.written.load(std::memory_order_acquire);
        if (w - l.readPos > Loopback::ringSize) {
            l.readPos = w - o.frames;
            at = static_cast<double>(l.readPos);
            l.overruns.fetch_add(1);
        }
        if (o.driftPpm == 0.0) {
            while (o.frames > 0 && w - l.readPos >= o.frames) {
                for (std::int64_t i = 0; i < o.frames; ++i)
                    block[static_cast<std::size_t>(i)] =
                        l.ring[static_cast<std::size_t>((l.readPos + i) & (Loopback::ringSize - 1))]
                            .load(std::memory_order_relaxed);
                l.readPos += o.frames;
                if (room)
                    room->apply(block.data(), o.frames, *source);
                faults.add(monotonicSeconds(), position, block.data(), o.frames);
                position += static_cast<std::uint32_t>(o.frames);
                ++packets;
            }
        } else {
            // A phone with a clock of its own samples what it hears at
            // rate x (1 + drift): each of its samples covers 1 / (1 + drift)
            // of JACK's, read by linear interpolation, and its packets leave
            // on its own absolute schedule once the first one is heard.
            const auto sample = [&](double x) {
                const auto k = static_cast<std::int64_t>(x);
                const auto f = static_cast<float>(x - static_cast<double>(k));
                const auto cell = [&](std::int64_t j) {
                    return l.ring[static_cast<std::size_t>(j & (Loopback::ringSize - 1))].load(
                        std::memory_order_relaxed);
                };
                return cell(k) + f * (cell(k + 1) - cell(k));
            };
            const double need = static_cast<double>(o.frames) * step + 2.0;
            if (start < 0.0 && o.frames > 0 && static_cast<double>(w) - at >= need)
                start = monotonicSeconds();
            while (start >= 0.0 && static_cast<double>(w) - at >= need &&
                   monotonicSeconds() >= start + static_cast<double>(packets) * packetSeconds) {
                for (std::int64_t i = 0; i < o.frames; ++i)
                    block[static_cast<std::size_t>(i)] = sample(at + static_cast<double>(i) * step);
                at += static_cast<double>(o.frames) * step;
                l.readPos = static_cast<std::int64_t>(at);
                if (room)
                    room->apply(block.data(), o.frames, *source);
                faults.add(monotonicSeconds(), position, block.data(), o.frames);
                position += static_cast<std::uint32_t>(o.frames);
                ++packets;
            }
        }
        faults.send(link, 1e300, false);
        link.drainReplies();
        // A JACK period is at least 16 frames; polling every 0.25 ms keeps
        // the added delay far below one packet.
        pollfd p{link.socketFd(), POLLIN, 0};
        timespec wait{0, 250000};
        ppoll(&p, 1, &wait, nullptr);
    }
    faults.finish();
    faults.send(link, 1e300, true);
    std::printf("phone %llx sent %lld packets of %lld frames (%lld datagrams): %s; %s\n",
                static_cast<unsigned long long>(o.id), packets, static_cast<long long>(o.frames),
                link.sent, faults.summary().c_str(), link.replySummary().c_str());
    jack_client_close(l.client);
    return 0;
}
