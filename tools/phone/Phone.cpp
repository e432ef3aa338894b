// tunvoy-phone: a stand-in for the phone app. Streams a tone, silence, a
// voice-like phrase or a file to a receiver in real time, with optional
// network faults, and prints the receiver's replies with their round-trip
// times. In loopback mode it listens to JACK ports instead and streams what
// they carry, like a phone that hears the speakers; in room mode it mixes
// what they carry, through a model of a room, into its source, so that the
// receiver's output can howl on demand.

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "Faults.h"
#include "Link.h"
#include "Loopback.h"
#include "Options.h"
#include "Source.h"

namespace {

int stream(const Options& o) {
    std::optional<Source> source = sourceFor(o);
    Link link(o);
    std::printf("phone %llx streaming %s to %s port %s (%lld frames, %.0f Hz)\n",
                static_cast<unsigned long long>(o.id), source->describe().c_str(), o.host.c_str(),
                o.port.c_str(), static_cast<long long>(o.frames), o.rate);

    Faults faults(o);
    long long packets = 0;

    // Packets leave on an absolute schedule of the phone's own sample clock.
    const double packetSeconds =
        static_cast<double>(o.frames) / (o.rate * (1.0 + o.driftPpm * 1e-6));
    const double t0 = monotonicSeconds() + 0.01;
    std::uint32_t position = o.position;
    std::vector<float> block(static_cast<std::size_t>(o.frames));
    bool more = true;
    for (long long k = 0; more || !faults.empty(); ++k) {
        const double nominal = t0 + static_cast<double>(k) * packetSeconds;
        const bool timeUp = o.seconds > 0.0 && static_cast<double>(k) * packetSeconds >= o.seconds;
        if (more && !timeUp) {
            more = source->fill(block.data(), o.frames);
            faults.add(nominal, position, block.data(), o.frames);
            position += static_cast<std::uint32_t>(o.frames);
            ++packets;
        } else {
            more = false;
            faults.finish();
        }
        // Send everything due before the next packet's nominal time.
        const double nextNominal = nominal + packetSeconds;
        faults.send(link, nextNominal, true);
        if (!more && faults.empty())
            break;
        waitUntil(link, nextNominal);
    }
    waitUntil(link, monotonicSeconds() + 0.2);
    std::printf("phone %llx sent %lld packets of %lld frames (%lld datagrams): %s; %s\n",
                static_cast<unsigned long long>(o.id), packets, static_cast<long long>(o.frames),
                link.sent, faults.summary().c_str(), link.replySummary().c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const Options o = parseOptions(argc, argv);
    if (o.checkJack) {
        // A missing server is the answer here, not an error to report.
        jack_set_error_function([](const char*) {});
        jack_set_info_function([](const char*) {});
        jack_client_t* c = openJack("tunvoy-check");
        if (!c)
            return 1;
        jack_client_close(c);
        return 0;
    }
    if (!o.loopbackPorts.empty() || !o.roomPorts.empty())
        return loopback(o);
    return stream(o);
}
