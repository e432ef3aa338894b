// What an evenly paced stream of whole packets meets at its first
// disturbance, read through the drift follower as a singer reads: packets
// of 240 or 480 samples from a phone on our clock, each 3 ms after its last
// sample and up to 0.1 ms more, steady for 60 s; then one disturbance (a
// burst of 0 to N ms of lateness for 2 s, one packet N ms late, or 0.1 %
// of the packets lost from then on). Each row is the mean over `runs`
// seeds (each with its own phase of packets against reads) of the
// underruns from second 50 to the end, and of the queue over the 10 s
// before the disturbance.
// Build the tree before a change and after it and run this in each: the
// rows compare the follower's levels on the same arrivals.
//
// usage: EvenPacketsReplay [runs]   (default 100)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <utility>
#include <vector>

#include "audio/DriftFollower.h"
#include "net/JitterBuffer.h"

namespace {

constexpr double rate = 48000.0;
constexpr std::int64_t block = 64;
constexpr double eventAt = 60.0;

enum class Event { burst, late, loss };

struct Row {
    const char* name;
    Event event;
    double amount; // ms of lateness, or % lost
    std::int64_t frames;
};

struct Result {
    double underruns = 0.0;
    double queueMs = 0.0;
};

Result replay(const Row& row, int runs) {
    const double seconds = row.event == Event::loss ? 180.0 : 90.0;
    Result result;
    std::int64_t queueN = 0;
    for (int seed = 1; seed <= runs; ++seed) {
        std::mt19937 rng(static_cast<std::uint32_t>(seed));
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        const double period = static_cast<double>(row.frames) / rate;
        const double phase = unit(rng) * period;
        std::vector<std::pair<double, std::int64_t>> arrivals;
        const auto count = static_cast<std::int64_t>((seconds + 1.0) / period);
        for (std::int64_t p = 0; p < count; ++p) {
            const double sent = static_cast<double>(p + 1) * period + phase;
            double delay = 0.003 + 0.0001 * unit(rng);
            if (row.event == Event::burst && sent >= eventAt && sent < eventAt + 2.0)
                delay += unit(rng) * row.amount / 1000.0;
            if (row.event == Event::late && p == static_cast<std::int64_t>(eventAt / period))
                delay += row.amount / 1000.0;
            if (row.event == Event::loss && sent >= eventAt && unit(rng) < row.amount / 100.0)
                continue;
            arrivals.emplace_back(sent + delay, p);
        }
        std::stable_sort(arrivals.begin(), arrivals.end());
        JitterBuffer jb(rate, 0.0, 25.0);
        DriftFollower follower(rate, block);
        std::vector<float> payload(static_cast<std::size_t>(row.frames), 0.25f), out(block);
        std::size_t next = 0;
        std::int64_t underrunsFrom = -1;
        const auto reads = static_cast<std::int64_t>(seconds * rate) / block;
        for (std::int64_t r = 0; r < reads; ++r) {
            const double now = static_cast<double>(r * block) / rate;
            while (next < arrivals.size() && arrivals[next].first <= now) {
                jb.write(static_cast<std::uint32_t>(arrivals[next].second * row.frames),
                         payload.data(), row.frames, arrivals[next].first);
                ++next;
            }
            follower.read(jb, out.data(), block);
            if (now >= eventAt - 10.0 && underrunsFrom < 0)
                underrunsFrom = jb.underruns.load();
            if (now >= eventAt - 10.0 && now < eventAt) {
                result.queueMs += jb.queuedMs();
                queueN += 1;
            }
        }
        result.underruns += static_cast<double>(jb.underruns.load() - underrunsFrom);
    }
    result.underruns /= runs;
    result.queueMs /= static_cast<double>(queueN);
    return result;
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    const Row rows[] = {
        {"burst 0-20 ms", Event::burst, 20.0, 240},
        {"burst 0-20 ms", Event::burst, 20.0, 480},
        {"burst 0-10 ms", Event::burst, 10.0, 480},
        {"burst 0-5 ms", Event::burst, 5.0, 480},
        {"one packet 2 ms late", Event::late, 2.0, 480},
        {"one packet 3 ms late", Event::late, 3.0, 480},
        {"one packet 4 ms late", Event::late, 4.0, 480},
        {"one packet 5 ms late", Event::late, 5.0, 480},
        {"0.1% lost", Event::loss, 0.1, 240},
        {"0.1% lost", Event::loss, 0.1, 480},
    };
    std::printf("even packets, then one disturbance at %.0f s: means over %d runs of the "
                "underruns from %.0f s on and the queue before it\n",
                eventAt, runs, eventAt - 10.0);
    std::printf("%-22s %7s %10s %9s\n", "disturbance", "frames", "underruns", "queue ms");
    for (const Row& row : rows) {
        const Result r = replay(row, runs);
        std::printf("%-22s %7lld %10.2f %9.2f\n", row.name, static_cast<long long>(row.frames),
                    r.underruns, r.queueMs);
    }
    return 0;
}
