// Replays synthetic Wi-Fi arrival traces through a jitter buffer in
// simulated time and prints, per trace, what the buffer adds: the latency
// from a sample's arrival to its delivery, underruns, late packets and lost
// samples. Every trace is drawn from its own seed, so runs are reproducible.
//
// usage: JitterTraceReplay [jitterMs [maxMs]]   (defaults 0 = adaptive, 25)
#include "net/JitterBuffer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr double rate = 48000.0;
constexpr std::int64_t packetFrames = 240; // 5 ms packets, as the phones send
constexpr std::int64_t blockFrames = 64;   // one read per 1.333 ms
constexpr double traceSeconds = 120.0;
constexpr double baseDelay = 0.003; // network delay without jitter
constexpr double clockStart = 1000.0;

struct Packet {
    std::int64_t first; // stream position of its first sample
    double arrival;     // simulated seconds
};

struct Trace {
    const char* name;
    std::uint32_t seed;
    double gaussianMs;   // standard deviation of the jitter
    double spikesPerMin; // stalls after which the held packets arrive in one burst
    double lossPercent;
    double reorderPercent; // packets held back 5 to 15 ms behind their successors
};

// Arrival times of one trace: the phone completes packet p when its last
// sample is captured, at (p + 1) x 5 ms.
std::vector<Packet> arrivals(const Trace& t) {
    std::mt19937 rng(t.seed);
    std::normal_distribution<double> gauss(0.0, t.gaussianMs / 1000.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const auto count = static_cast<std::int64_t>(traceSeconds * rate) / packetFrames;
    const double period = static_cast<double>(packetFrames) / rate;

    std::vector<Packet> packets;
    double stallEnd = -1.0;
    for (std::int64_t p = 0; p < count; ++p) {
        const double sent = clockStart + static_cast<double>(p + 1) * period;
        // A stall of 20 to 80 ms holds everything sent meanwhile back; it
        // all arrives together when the stall ends.
        if (sent > stallEnd && unit(rng) < t.spikesPerMin / 60.0 * period) {
            stallEnd = sent + 0.020 + 0.060 * unit(rng);
        }
        double delay = baseDelay + std::fabs(gauss(rng));
        if (sent < stallEnd) {
            delay = std::max(delay, stallEnd - sent + 0.0002 * unit(rng));
        }
        if (unit(rng) * 100.0 < t.reorderPercent) {
            delay += 0.005 + 0.010 * unit(rng);
        }
        if (unit(rng) * 100.0 < t.lossPercent) {
            continue;
        }
        packets.push_back({p * packetFrames, sent + delay});
    }
    std::stable_sort(packets.begin(), packets.end(),
                     [](const Packet& a, const Packet& b) { return a.arrival < b.arrival; });
    return packets;
}

struct Result {
    double meanMs = 0.0;
    double p98Ms = 0.0;
    double underrunsPerMin = 0.0;
    std::int64_t late = 0;
    std::int64_t lost = 0;
    double targetMs = 0.0;
    double silenceMs = 0.0; // gaps played as silence while playing
};

// Latencies are collected in 0.01 ms bins up to 1 s.
constexpr int latencyBins = 100000;

Result replay(const Trace& t, double jitterMs, double maxMs) {
    const std::vector<Packet> packets = arrivals(t);
    const auto totalFrames = static_cast<std::int64_t>(traceSeconds * rate) + packetFrames;
    std::vector<double> arrivedAt(static_cast<std::size_t>(totalFrames), -1.0);
    std::vector<float> payload(packetFrames, 0.25f);
    std::vector<float> out(blockFrames);
    std::vector<std::int64_t> histogram(latencyBins + 1, 0);
    double latencySum = 0.0;
    std::int64_t latencyCount = 0;
    std::int64_t silent = 0;

    JitterBuffer jb(rate, jitterMs, maxMs);
    std::size_t next = 0;
    const auto reads = static_cast<std::int64_t>(traceSeconds * rate) / blockFrames;
    for (std::int64_t r = 0; r < reads; ++r) {
        const double now = clockStart + static_cast<double>(r * blockFrames) / rate;
        while (next < packets.size() && packets[next].arrival <= now) {
            const Packet& p = packets[next++];
            jb.write(static_cast<std::uint32_t>(p.first), payload.data(), packetFrames, p.arrival);
            const std::int64_t end = std::min(p.first + packetFrames, totalFrames);
            for (std::int64_t k = p.first; k < end; ++k) {
                auto& a = arrivedAt[static_cast<std::size_t>(k)];
                if (a < 0.0) {
                    a = p.arrival;
                }
            }
        }

        // Which positions this block delivered follows from the consumed
        // position: a full block ends at readPos, a starved one delivers
        // what was left, a buffering one nothing.
        const std::int64_t before = jb.readPos.load();
        const std::int64_t underruns = jb.underruns.load();
        jb.read(out.data(), blockFrames, 1.0f);
        const std::int64_t after = jb.readPos.load();
        std::int64_t delivered = after == before ? 0 : blockFrames;
        if (jb.underruns.load() != underruns) {
            delivered = after - before;
        }
        for (std::int64_t k = after - delivered; k < after; ++k) {
            const double a = arrivedAt[static_cast<std::size_t>(k)];
            if (a < 0.0) {
                silent += 1; // a gap played as silence
                continue;
            }
            const double ms = (now - a) * 1000.0;
            latencySum += ms;
            latencyCount += 1;
            const int bin = std::min(latencyBins, static_cast<int>(ms * 100.0));
            histogram[static_cast<std::size_t>(bin)] += 1;
        }
    }

    Result res;
    res.meanMs = latencyCount > 0 ? latencySum / static_cast<double>(latencyCount) : 0.0;
    std::int64_t running = 0;
    for (int b = 0; b <= latencyBins; ++b) {
        running += histogram[static_cast<std::size_t>(b)];
        if (static_cast<double>(running) >= 0.98 * static_cast<double>(latencyCount)) {
            res.p98Ms = static_cast<double>(b + 1) / 100.0;
            break;
        }
    }
    res.underrunsPerMin = static_cast<double>(jb.underruns.load()) / (traceSeconds / 60.0);
    res.late = jb.late.load();
    res.lost = jb.lostSamples.load();
    res.targetMs = jb.targetMs();
    res.silenceMs = static_cast<double>(silent) * 1000.0 / rate;
    return res;
}

} // namespace

int main(int argc, char** argv) {
    const double jitterMs = argc > 1 ? std::atof(argv[1]) : 0.0;
    const double maxMs = argc > 2 ? std::atof(argv[2]) : 25.0;
    const Trace traces[] = {
        {"steady", 1, 0.0, 0.0, 0.0, 0.0},        {"gaussian 2 ms", 2, 2.0, 0.0, 0.0, 0.0},
        {"bursty spikes", 3, 0.5, 6.0, 0.0, 0.0}, {"1% loss", 4, 1.0, 0.0, 1.0, 0.0},
        {"reordering 2%", 5, 1.0, 0.0, 0.0, 2.0}, {"mixed", 6, 1.5, 4.0, 1.0, 1.0},
    };
    std::printf("jitter buffer replay: %.0f s per trace, 240-sample packets, 64-frame reads, "
                "jitter %.1f ms (0 = adaptive), ceiling %.1f ms\n",
                traceSeconds, jitterMs, maxMs);
    std::printf("%-16s %10s %10s %14s %6s %12s %10s %10s\n", "trace", "mean ms", "p98 ms",
                "underruns/min", "late", "lost samples", "silence ms", "target ms");
    for (const Trace& t : traces) {
        const Result r = replay(t, jitterMs, maxMs);
        std::printf("%-16s %10.2f %10.2f %14.1f %6lld %12lld %10.1f %10.2f\n", t.name, r.meanMs,
                    r.p98Ms, r.underrunsPerMin, static_cast<long long>(r.late),
                    static_cast<long long>(r.lost), r.silenceMs, r.targetMs);
    }
    return 0;
}
