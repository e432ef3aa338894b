// Replays synthetic Wi-Fi arrival traces through a jitter buffer in
// simulated time. The first table shows, per trace, what the buffer adds:
// the latency from a sample's arrival to its delivery, underruns, late
// packets and lost samples, read from the buffer directly and then through
// the drift follower, as a singer reads. The second shows how it rides out a phone whose
// clock runs fast or slow, on the steady and the Gaussian traces. Every
// trace is drawn from its own seed, so runs are reproducible. The third
// shows how the adaptive target follows a steady stream through a burst of
// jitter and recurring stalls, and how it holds against a sound card whose
// clock is off the system's, read through the singer's read path.
//
// usage: JitterTraceReplay [--uncompensated] [jitterMs [maxMs]]
//   jitterMs, maxMs: the latency table's buffer (defaults 0 = adaptive, 25);
//   --uncompensated: the drift table reads the buffer directly, as the
//   render path did before drift compensation.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "TraceReplay.h"

int main(int argc, char** argv) {
    bool compensated = true;
    int a = 1;
    if (argc > 1 && std::strcmp(argv[1], "--uncompensated") == 0) {
        compensated = false;
        a = 2;
    }
    const double jitterMs = argc > a ? std::atof(argv[a]) : 0.0;
    const double maxMs = argc > a + 1 ? std::atof(argv[a + 1]) : 25.0;
    std::printf("jitter buffer replay: 120 s per trace, 240-sample packets, 64-frame reads, "
                "jitter %.1f ms (0 = adaptive), ceiling %.1f ms\n",
                jitterMs, maxMs);
    std::printf("%-16s %10s %10s %14s %6s %12s %10s %10s\n", "trace", "mean ms", "p98 ms",
                "underruns/min", "late", "lost samples", "silence ms", "target ms");
    for (const bool follow : {false, true}) {
        if (follow) {
            std::printf("\nthe same, read through the drift follower (as a singer reads)\n");
        }
        for (const replay::Trace& t : replay::traces) {
            const replay::Latency r = replay::latency(t, jitterMs, maxMs, follow);
            std::printf("%-16s %10.2f %10.2f %14.1f %6lld %12lld %10.1f %10.2f\n", t.name, r.meanMs,
                        r.p98Ms, r.underrunsPerMin, static_cast<long long>(r.late),
                        static_cast<long long>(r.lost), r.silenceMs, r.targetMs);
        }
    }

    constexpr double seconds = 300.0;
    std::printf("\nclock drift: %.0f s per row, adaptive target, 25 ms ceiling, %s\n", seconds,
                compensated ? "drift compensation on" : "no drift compensation");
    std::printf("%-14s %6s %10s %10s %8s %8s %8s %8s %10s %7s %9s  %s\n", "trace", "ppm",
                "underr/min", "skip/min", "q0 ms", "t0 ms", "q1 ms", "t1 ms", "silence ms",
                "lock s", "est ppm", "after lock");
    const double ppms[] = {-300, -100, -20, 0, 20, 100, 300};
    for (int ti = 0; ti < 2; ++ti) {
        const replay::Trace& t = replay::traces[ti];
        for (double ppm : ppms) {
            const replay::Drift d = replay::drift(t, ppm, seconds, compensated);
            char lock[16] = "-";
            if (d.lockSeconds >= 0.0) {
                std::snprintf(lock, sizeof lock, "%.1f", d.lockSeconds);
            }
            char after[48] = "-";
            if (d.lockSeconds >= 0.0) {
                std::snprintf(after, sizeof after, "%lld underruns, %lld skipped",
                              static_cast<long long>(d.underrunsAfterLock),
                              static_cast<long long>(d.skippedAfterLock));
            }
            std::printf(
                "%-14s %+6.0f %10.2f %10.1f %8.2f %8.2f %8.2f %8.2f %10.1f %7s %+9.1f  %s\n",
                t.name, ppm, d.underrunsPerMin, d.skippedPerMin, d.queueStartMs, d.targetStartMs,
                d.queueEndMs, d.targetEndMs, d.silenceMs, lock, d.ppmEnd, after);
        }
    }

    std::printf(
        "\nadaptation: steady stream, 240-sample packets, read through the drift follower\n");
    std::printf("%-16s %6s %7s %8s %8s %8s %9s %8s %10s %8s %8s %8s %8s %8s  %s\n", "trace",
                "max ms", "seconds", "steady", "peak ms", "return s", "underruns", "on down",
                "skipped", "q0 ms", "t0 ms", "q1 ms", "t1 ms", "mean t", "per event");
    for (const replay::Scenario& s : replay::scenarios) {
        const replay::Adaptation ad = replay::adapt(s);
        char back[16] = "-";
        if (s.readerPpm == 0.0) {
            std::snprintf(back, sizeof back, ad.returnSeconds < 0.0 ? "never" : "%.1f",
                          ad.returnSeconds);
        }
        std::string events;
        for (std::size_t e = 0; e < ad.perEvent.size() && e < 12; ++e) {
            events += (e > 0 ? " " : "") + std::to_string(ad.perEvent[e]);
        }
        std::printf("%-16s %6.0f %7.0f %8.2f %8.2f %8s %9lld %8lld %10lld %8.2f %8.2f %8.2f %8.2f "
                    "%8.2f  %s\n",
                    s.name, s.maxMs, s.seconds, ad.steadyMs, ad.peakMs, back,
                    static_cast<long long>(ad.underruns), static_cast<long long>(ad.underrunsDown),
                    static_cast<long long>(ad.skipped), ad.queueStartMs, ad.targetStartMs,
                    ad.queueEndMs, ad.targetEndMs, ad.meanTargetMs, events.c_str());
    }
    return 0;
}
