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
#include <random>
#include <string>
#include <vector>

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

    // Faults are drawn from one seeded generator, so a run can be repeated.
    std::mt19937 random(o.seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);

    struct Pending {
        double due;
        std::uint32_t position;
        std::vector<float> samples;
    };
    std::vector<Pending> queue; // sorted by due time
    std::optional<Pending> heldBack;
    long long lost = 0, reordered = 0, duplicated = 0, packets = 0;
    long long gaps = 0;        // samples the receiver finds missing when they arrive
    std::int64_t sentEnd = -1; // end of the newest data sent, as a stream offset
    std::int64_t sentBegin = 0;

    auto transmit = [&](const Pending& p) {
        const std::int64_t start = static_cast<std::int64_t>(p.position - o.position);
        const std::int64_t n = static_cast<std::int64_t>(p.samples.size());
        if (sentEnd < 0)
            sentEnd = sentBegin = start;
        if (start > sentEnd)
            gaps += start - sentEnd;
        sentEnd = std::max(sentEnd, start + n);
        link.send(p.position, p.samples.data(), n);
    };

    // Packets leave on an absolute schedule of the phone's own sample clock.
    const double packetSeconds =
        static_cast<double>(o.frames) / (o.rate * (1.0 + o.driftPpm * 1e-6));
    const double t0 = monotonicSeconds() + 0.01;
    std::uint32_t position = o.position;
    std::vector<float> block(static_cast<std::size_t>(o.frames));
    bool more = true;
    for (long long k = 0; more || !queue.empty() || heldBack; ++k) {
        const double nominal = t0 + static_cast<double>(k) * packetSeconds;
        const bool timeUp = o.seconds > 0.0 && static_cast<double>(k) * packetSeconds >= o.seconds;
        if (more && !timeUp) {
            more = source->fill(block.data(), o.frames);
            Pending p{nominal + unit(random) * o.jitterMs / 1000.0, position, block};
            position += static_cast<std::uint32_t>(o.frames);
            ++packets;
            const bool drop = unit(random) < o.loss;
            const bool swap = !drop && unit(random) < o.reorder;
            const bool twice = !drop && unit(random) < o.duplicate;
            if (drop) {
                ++lost;
            } else {
                auto place = [&](Pending item) {
                    auto at =
                        std::upper_bound(queue.begin(), queue.end(), item.due,
                                         [](double d, const Pending& q) { return d < q.due; });
                    queue.insert(at, std::move(item));
                };
                if (twice) {
                    ++duplicated;
                    place(p);
                }
                if (swap && !heldBack) {
                    ++reordered;
                    heldBack = std::move(p);
                } else {
                    if (heldBack) {
                        // The held packet follows the one after it.
                        Pending late = std::move(*heldBack);
                        heldBack.reset();
                        late.due = std::max(late.due, p.due);
                        place(std::move(p));
                        place(std::move(late));
                    } else {
                        place(std::move(p));
                    }
                }
            }
        } else {
            more = false;
            if (heldBack) {
                queue.push_back(std::move(*heldBack));
                heldBack.reset();
            }
        }
        // Send everything due before the next packet's nominal time.
        const double nextNominal = nominal + packetSeconds;
        while (!queue.empty() && queue.front().due < nextNominal) {
            waitUntil(link, queue.front().due);
            transmit(queue.front());
            queue.erase(queue.begin());
        }
        if (!more && queue.empty() && !heldBack)
            break;
        waitUntil(link, nextNominal);
    }
    waitUntil(link, monotonicSeconds() + 0.2);
    std::printf("phone %llx sent %lld packets of %lld frames (%lld datagrams): lost %lld, "
                "reordered %lld, duplicated %lld, gaps %lld smp; %s\n",
                static_cast<unsigned long long>(o.id), packets, static_cast<long long>(o.frames),
                link.sent, lost, reordered, duplicated, gaps, link.replySummary().c_str());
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
