/*
 * Replays made-up packet arrivals through a JitterBuffer in simulated time and reduces what
 * happens to a few figures per run. The three replays share one pattern: build all the packets
 * first, sorted by arrival, then step a reader block by block, writing each packet that has
 * arrived by the block's time before reading the block. Reads go through a DriftFollower or
 * straight to the buffer, and the results come from the buffer's counters and from samples taken
 * around each read. No real clock is used and the random generators have fixed seeds, so the order
 * of the random draws is part of the result.
 */
#include "TraceReplay.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "audio/DriftFollower.h"
#include "net/JitterBuffer.h"

namespace replay {

namespace {

constexpr double baseDelay = 0.003; // network delay without jitter
// Sent, arrival and read times all carry this offset; results use only differences. Being far
// above zero, it leaves negative times free to mean "not yet".
constexpr double clockStart = 1000.0;

} // namespace

// After the seed come jitter in ms, stalls per minute, loss and reordering in percent. Each row
// has its own seed, so no two traces share a random sequence.
const Trace traces[6] = {
    {"steady", 1, 0.0, 0.0, 0.0, 0.0},        {"gaussian 2 ms", 2, 2.0, 0.0, 0.0, 0.0},
    {"bursty spikes", 3, 0.5, 6.0, 0.0, 0.0}, {"1% loss", 4, 1.0, 0.0, 1.0, 0.0},
    {"reordering 2%", 5, 1.0, 0.0, 0.0, 2.0}, {"mixed", 6, 1.5, 4.0, 1.0, 1.0},
};

// One generator feeds every decision in a fixed order per packet: stall, jitter, burst scatter,
// reordering, loss. Adding, removing or moving a draw changes all later packets of the trace, and
// with them the figures of every replay of it.
std::vector<Packet> arrivals(const Trace& t, double seconds, double driftPpm) {
    std::mt19937 rng(t.seed);
    std::normal_distribution<double> gauss(0.0, t.gaussianMs / 1000.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // One second more than the replay, so that a fast phone does not run
    // out of packets before the end.
    const auto count =
        static_cast<std::int64_t>((seconds + 1.0) * rate * (1.0 + driftPpm * 1e-6)) / packetFrames;
    // A fast phone fills its packets sooner: at +500 ppm one takes 5 ms / 1.0005 = 4.9975 ms of
    // receiver time.
    const double period = static_cast<double>(packetFrames) / rate / (1.0 + driftPpm * 1e-6);

    std::vector<Packet> packets;
    double stallEnd = -1.0;
    for (std::int64_t p = 0; p < count; ++p) {
        const double sent = clockStart + static_cast<double>(p + 1) * period;
        // A stall of 20 to 80 ms holds everything sent meanwhile back; it
        // all arrives together when the stall ends.
        if (sent > stallEnd && unit(rng) < t.spikesPerMin / 60.0 * period) {
            // The chance is per packet: 6 stalls a minute at 5 ms packets give 6 / 60 x 0.005 =
            // 0.0005. During a stall the test stops at its first half, so a running stall is never
            // extended.
            stallEnd = sent + 0.020 + 0.060 * unit(rng);
        }
        // The absolute value makes jitter only ever add delay; no packet arrives sooner than 3 ms
        // after it was sent.
        double delay = baseDelay + std::fabs(gauss(rng));
        if (sent < stallEnd) {
            // A packet sent 10 ms before the stall ends gets 10 to 10.2 ms, one sent 1 ms before
            // it keeps its ordinary delay of at least 3 ms. The 0.2 ms of scatter can change the
            // order within the burst.
            delay = std::max(delay, stallEnd - sent + 0.0002 * unit(rng));
        }
        if (unit(rng) * 100.0 < t.reorderPercent) {
            delay += 0.005 + 0.010 * unit(rng);
        }
        // Loss is drawn last and takes exactly one draw whatever the outcome, so changing the loss
        // rate leaves the arrival times of the other packets as they were. A lost packet still
        // uses up its stream positions, which leaves a gap of 240 samples.
        if (unit(rng) * 100.0 < t.lossPercent) {
            continue;
        }
        packets.push_back({p * packetFrames, sent + delay});
    }
    // The replay loops stop at the first packet that has not arrived yet, so an unsorted list
    // would hold back packets that are already due.
    std::stable_sort(packets.begin(), packets.end(),
                     [](const Packet& a, const Packet& b) { return a.arrival < b.arrival; });
    return packets;
}

// Latencies are collected in 0.01 ms bins up to 1 s.
constexpr int latencyBins = 100000;

// Notes the arrival time of every stream position, then works out from the buffer's read position
// which positions each block delivered; the block's time less the arrival is that sample's
// latency.
Latency latency(const Trace& t, double jitterMs, double maxMs, bool follow) {
    constexpr double traceSeconds = 120.0;
    const std::vector<Packet> packets = arrivals(t, traceSeconds, 0.0);
    const auto totalFrames = static_cast<std::int64_t>(traceSeconds * rate) + packetFrames;
    std::vector<double> arrivedAt(static_cast<std::size_t>(totalFrames), -1.0);
    std::vector<float> payload(packetFrames, 0.25f);
    std::vector<float> out(blockFrames);
    std::vector<std::int64_t> histogram(latencyBins + 1, 0);
    double latencySum = 0.0;
    std::int64_t latencyCount = 0;
    std::int64_t silent = 0;

    JitterBuffer jb(rate, jitterMs, maxMs);
    DriftFollower follower(rate, blockFrames);
    std::size_t next = 0;
    const auto reads = static_cast<std::int64_t>(traceSeconds * rate) / blockFrames;
    for (std::int64_t r = 0; r < reads; ++r) {
        // Block r is read at r x 64 / 48000 s, and everything that arrived up to that moment must
        // be written first, or the latency would come out a block too long.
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
        // position: everything from the last one on but what a skip or a
        // jump dropped, which comes first. (Through the follower, its
        // resampler adds 8 samples, not counted.)
        const std::int64_t before = jb.readPosition();
        // The counter runs over the whole replay, so it is taken before the read to get this
        // block's share.
        const std::int64_t skipped = jb.skipped.load();
        if (follow) {
            follower.read(jb, out.data(), blockFrames);
        } else {
            jb.read(out.data(), blockFrames, 1.0f);
        }
        const std::int64_t after = jb.readPosition();
        // If the position goes from 1000 to 1100 while 36 samples are skipped, 64 were delivered:
        // 1036 to 1099. If it does not move, the block adds nothing.
        const std::int64_t delivered =
            std::max<std::int64_t>(0, after - before - (jb.skipped.load() - skipped));
        for (std::int64_t k = after - delivered; k < after; ++k) {
            const double a = arrivedAt[static_cast<std::size_t>(k)];
            // No arrival is noted for a lost packet, nor for one still under way; neither enters
            // the latency figures.
            if (a < 0.0) {
                silent += 1; // a gap played as silence
                continue;
            }
            const double ms = (now - a) * 1000.0;
            latencySum += ms;
            latencyCount += 1;
            // 12.345 ms falls into bin 1234, and the extra last bin takes everything from 1 s up.
            // The percentile below reports a bin's upper edge, here 12.35 ms.
            const int bin = std::min(latencyBins, static_cast<int>(ms * 100.0));
            histogram[static_cast<std::size_t>(bin)] += 1;
        }
    }

    Latency res;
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

// The phone's packets come at its own drifted pace while the reader keeps the nominal rate. At
// +500 ppm, 24 surplus samples pile up each second, half a millisecond of queue, unless the
// follower takes them up or the buffer drops them.
Drift drift(const Trace& t, double driftPpm, double seconds, bool compensated) {
    const std::vector<Packet> packets = arrivals(t, seconds, driftPpm);
    std::vector<float> payload(packetFrames, 0.25f);
    std::vector<float> out(blockFrames);
    JitterBuffer jb(rate, 0.0, 25.0);
    DriftFollower follower(rate, blockFrames);

    // Output is a constant 0.25 while the buffer plays; a silent sample after
    // playback first started is a dropout (fades count only near zero).
    bool playing = false;
    std::int64_t silent = 0;
    double playStart = 0.0;
    double queueStart = 0.0, targetStart = 0.0, queueEnd = 0.0, targetEnd = 0.0;
    std::int64_t startN = 0, endN = 0;
    double lockAt = -1.0;
    std::int64_t underrunsAtLock = 0, skippedAtLock = 0;
    // The lock time counts from this arrival; the fallback avoids reading the front of an empty
    // list.
    const double first = packets.empty() ? clockStart : packets.front().arrival;

    std::size_t next = 0;
    const auto reads = static_cast<std::int64_t>(seconds * rate) / blockFrames;
    for (std::int64_t r = 0; r < reads; ++r) {
        const double now = clockStart + static_cast<double>(r * blockFrames) / rate;
        while (next < packets.size() && packets[next].arrival <= now) {
            const Packet& p = packets[next++];
            jb.write(static_cast<std::uint32_t>(p.first), payload.data(), packetFrames, p.arrival);
        }
        if (compensated) {
            follower.read(jb, out.data(), blockFrames);
            // Only the first lock is kept. The counters are noted after the read that locked, so
            // what happened in that read does not count as after the lock.
            if (lockAt < 0.0 && follower.locked.load()) {
                lockAt = now;
                underrunsAtLock = jb.underruns.load();
                skippedAtLock = jb.skipped.load();
            }
        } else {
            jb.read(out.data(), blockFrames, 1.0f);
        }
        for (float s : out) {
            // The payload is a constant 0.25, so playback is taken as started once a sample passes
            // 0.2, which leaves the silence before it out of the dropouts.
            if (!playing && s > 0.2f) {
                playing = true;
                playStart = now;
            }
            if (playing && std::fabs(s) < 0.01f) {
                silent += 1;
            }
        }
        // Blocks before playback would pull the queue means down while the buffer is still
        // filling.
        if (!playing) {
            continue;
        }
        const double q = jb.queuedMs();
        const double tg = jb.targetMs();
        // Queue and target are sampled after the read, with this block already taken out.
        if (now - playStart < 10.0) {
            queueStart += q;
            targetStart += tg;
            startN += 1;
        }
        if (now > clockStart + seconds - 10.0) {
            queueEnd += q;
            targetEnd += tg;
            endN += 1;
        }
    }

    Drift d;
    const double minutes = seconds / 60.0;
    d.underrunsPerMin = static_cast<double>(jb.underruns.load()) / minutes;
    d.skippedPerMin = static_cast<double>(jb.skipped.load()) / minutes;
    d.queueStartMs = startN > 0 ? queueStart / static_cast<double>(startN) : 0.0;
    d.targetStartMs = startN > 0 ? targetStart / static_cast<double>(startN) : 0.0;
    d.queueEndMs = endN > 0 ? queueEnd / static_cast<double>(endN) : 0.0;
    d.targetEndMs = endN > 0 ? targetEnd / static_cast<double>(endN) : 0.0;
    d.silenceMs = static_cast<double>(silent) * 1000.0 / rate;
    // Without compensation the follower was never read, so this is just its initial value.
    d.ppmEnd = follower.ppm.load();
    if (lockAt >= 0.0) {
        d.lockSeconds = lockAt - first;
        d.underrunsAfterLock = jb.underruns.load() - underrunsAtLock;
        d.skippedAfterLock = jb.skipped.load() - skippedAtLock;
    }
    return d;
}

} // namespace replay

namespace replay {

// The stall scenarios come in pairs that differ only in the ceiling: a 100 ms stall is longer than
// 25 ms but fits under 150 ms. A first event at 1e9 s lies beyond the end, so the reader scenarios
// have no steady or peak target and both stay 0.
const Scenario scenarios[7] = {
    {"isolated burst", 120.0, 25.0, 30.0, 2.0, 20.0, 0.0, 0.0, 0.0},
    {"stalls 10 s", 180.0, 25.0, 30.0, 0.0, 0.0, 10.0, 100.0, 0.0},
    {"stalls 10 s", 180.0, 150.0, 30.0, 0.0, 0.0, 10.0, 100.0, 0.0},
    {"stalls 60 s", 240.0, 25.0, 30.0, 0.0, 0.0, 60.0, 100.0, 0.0},
    {"stalls 60 s", 240.0, 150.0, 30.0, 0.0, 0.0, 60.0, 100.0, 0.0},
    {"reader -500 ppm", 600.0, 25.0, 1e9, 0.0, 0.0, 0.0, 0.0, -500.0},
    {"reader +500 ppm", 600.0, 25.0, 1e9, 0.0, 0.0, 0.0, 0.0, 500.0},
};

// Works in two passes: the replay records the target at each read and the time of each underrun,
// then every event is judged on the stretch up to the next one. That has to wait for the end,
// since whether the target stays back is known only once the next event begins.
Adaptation adapt(const Scenario& s) {
    // Events: [start, end) in system seconds from the stream's start.
    std::vector<std::pair<double, double>> events;
    if (s.burstSeconds > 0.0) {
        events.emplace_back(s.firstEventS, s.firstEventS + s.burstSeconds);
    }
    if (s.stallEveryS > 0.0) {
        // Stalls every 10 s from 30 s in a 180 s run start at 30, 40 and so on to 170, 15 in all.
        for (double t = s.firstEventS; t < s.seconds; t += s.stallEveryS) {
            events.emplace_back(t, t + s.stallMs / 1000.0);
        }
    }

    std::mt19937 rng(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double period = static_cast<double>(packetFrames) / rate;
    const auto count = static_cast<std::int64_t>((s.seconds + 1.0) / period);
    std::vector<Packet> packets;
    for (std::int64_t p = 0; p < count; ++p) {
        const double sent = static_cast<double>(p + 1) * period;
        double delay = baseDelay;
        for (const auto& [from, to] : events) {
            if (sent >= from && sent < to) {
                // A burst length above zero makes every event a burst, so a scenario can have
                // bursts or stalls, not both. A packet sent 40 ms into a 100 ms stall waits the
                // other 60 ms on top of the base delay and arrives 3 to 3.2 ms after the stall's
                // end.
                delay += s.burstSeconds > 0.0 ? unit(rng) * s.burstJitterMs / 1000.0
                                              : to - sent + 0.0002 * unit(rng);
            }
        }
        packets.push_back({p * packetFrames, clockStart + sent + delay});
    }
    std::stable_sort(packets.begin(), packets.end(),
                     [](const Packet& a, const Packet& b) { return a.arrival < b.arrival; });

    std::vector<float> payload(packetFrames, 0.25f);
    std::vector<float> out(blockFrames);
    JitterBuffer jb(rate, 0.0, s.maxMs);
    DriftFollower follower(rate, blockFrames);
    const double readerRate = 1.0 + s.readerPpm * 1e-6;
    // What the engine measures of the sound card's clock each cycle.
    follower.readerRate.store(readerRate);

    // The target at every read, for the return times.
    std::vector<std::pair<double, double>> targets;
    Adaptation a;
    double steadySum = 0.0, qs = 0.0, ts = 0.0, qe = 0.0, te = 0.0, tAll = 0.0;
    std::int64_t steadyN = 0, startN = 0, endN = 0, allN = 0;
    std::vector<std::int64_t> underrunsAt(events.size(), -1);
    std::vector<std::pair<double, std::int64_t>> underrunTimes;
    double playStart = -1.0;
    std::size_t next = 0;
    // Scaling by the reader's rate keeps the span in system time the same: 600 s takes 450000
    // blocks at the nominal rate and 450225 at +500 ppm.
    const auto reads = static_cast<std::int64_t>(s.seconds * rate * readerRate) / blockFrames;
    for (std::int64_t r = 0; r < reads; ++r) {
        const double now = clockStart + static_cast<double>(r * blockFrames) / (rate * readerRate);
        const double t = now - clockStart;
        while (next < packets.size() && packets[next].arrival <= now) {
            const Packet& p = packets[next++];
            jb.write(static_cast<std::uint32_t>(p.first), payload.data(), packetFrames, p.arrival);
        }
        const std::int64_t before = jb.underruns.load();
        follower.read(jb, out.data(), blockFrames);
        if (jb.underruns.load() != before) {
            underrunTimes.emplace_back(t, jb.underruns.load() - before);
        }
        // The stream starts at position 0, so the first move past it marks the start of playback.
        if (playStart < 0.0 && jb.readPosition() > 0) {
            playStart = t;
        }
        const double tg = jb.targetMs();
        const double q = jb.queuedMs();
        targets.emplace_back(t, tg);
        if (t >= s.firstEventS - 10.0 && t < s.firstEventS) {
            steadySum += tg;
            steadyN += 1;
        }
        if (playStart >= 0.0 && t - playStart >= 10.0 && t - playStart < 20.0) {
            qs += q;
            ts += tg;
            startN += 1;
        }
        if (t >= s.seconds - 10.0) {
            qe += q;
            te += tg;
            endN += 1;
        }
        if (t >= s.firstEventS) {
            a.peakMs = std::max(a.peakMs, tg);
        }
        tAll += tg;
        allN += 1;
    }

    a.steadyMs = steadyN > 0 ? steadySum / static_cast<double>(steadyN) : 0.0;
    a.underruns = jb.underruns.load();
    a.skipped = jb.skipped.load();
    a.queueStartMs = startN > 0 ? qs / static_cast<double>(startN) : 0.0;
    a.targetStartMs = startN > 0 ? ts / static_cast<double>(startN) : 0.0;
    a.queueEndMs = endN > 0 ? qe / static_cast<double>(endN) : 0.0;
    a.targetEndMs = endN > 0 ? te / static_cast<double>(endN) : 0.0;
    a.meanTargetMs = allN > 0 ? tAll / static_cast<double>(allN) : 0.0;
    // Zero is the starting point for the maximum below, and the result if the target never leaves
    // the band. Without events the value stays at -1.
    if (!events.empty()) {
        a.returnSeconds = 0.0;
    }
    for (std::size_t e = 0; e < events.size(); ++e) {
        const double from = events[e].first;
        const double end = events[e].second;
        const double until = e + 1 < events.size() ? events[e + 1].first : s.seconds;
        double lastOff = -1.0;
        bool offAtEnd = false;
        for (const auto& [t, tg] : targets) {
            if (t < end || t >= until) {
                continue;
            }
            // Overwritten at each read, so after the loop it tells whether the target was still
            // more than 1 ms off at the last read before the next event.
            offAtEnd = std::fabs(tg - a.steadyMs) > 1.0;
            if (offAtEnd) {
                lastOff = t;
            }
        }
        std::int64_t n = 0;
        for (const auto& [t, k] : underrunTimes) {
            if (t >= from && t < until) {
                n += k;
            }
            // The stall's own underrun (at its end) is not on the way down.
            if (t > end + 0.2 && t < until && (lastOff < 0.0 || t <= lastOff)) {
                // For a stall ending at 30.1 s whose target is last off at 34.1 s, underruns after
                // 30.3 s and up to 34.1 s count. If the target never left the band, those up to
                // the next event do.
                a.underrunsDown += k;
            }
        }
        a.perEvent.push_back(n);
        // One event without a return settles the whole result: the test for a value of at least 0
        // below keeps later events from replacing the -1.
        if (offAtEnd) {
            a.returnSeconds = -1.0;
        } else if (a.returnSeconds >= 0.0 && lastOff >= 0.0) {
            a.returnSeconds = std::max(a.returnSeconds, lastOff - end);
        }
    }
    return a;
}

} // namespace replay
