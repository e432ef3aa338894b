// End-to-end delay through the receiver, measured at its output: a JACK
// client that plays the phone simulator's voice-like phrase on its port
// "voice" (which a loopback phone, `tunvoy-phone --loopback
// tunvoy-probe:voice`, streams to the receiver) and records
// TunvoyReceiver:out_L in the same cycles. After the warm-up it follows the
// delay block by block by cross-correlation with what it played, and counts
// the 64-sample blocks of out_L that do not match the played phrase at that
// delay (a concealed packet, an underrun's gap or its fade count as lost).
// One line on standard output:
//
//   e2e delay median D ms, p10 A ms, p90 B ms; lost L of K blocks (S s per
//   minute)
//
// usage: LinkDelayProbe [warm-up seconds [measured seconds [dump]]]  (20, 60)
// Runs on the default JACK server; ends on its own after both. With a dump
// file it also writes what it played and heard there (32-bit floats, by
// turns), and LinkDelayProbe --analyse dump warm-up measured reads it back.
// PROBE_MATCH sets the largest mismatch of a block that still matches
// (default 0.01, 20 dB); PROBE_VERBOSE=1 prints every lost block.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <jack/jack.h>
#include <string>
#include <thread>
#include <vector>

#include "phone/Source.h"

namespace {

struct Probe {
    jack_client_t* client = nullptr;
    jack_port_t* voice = nullptr;
    jack_port_t* in = nullptr;
    Source phrase = Source::phrase(0.25, 48000.0);
    std::vector<float> played, heard;
    std::atomic<std::int64_t> frames{0};
    std::int64_t capacity = 0;
};

// Audio thread: plays the phrase and records out_L; no allocation (the
// recordings are sized before activation), no lock.
int process(jack_nframes_t n, void* arg) {
    auto* p = static_cast<Probe*>(arg);
    auto* out = static_cast<float*>(jack_port_get_buffer(p->voice, n));
    const auto* in = static_cast<const float*>(jack_port_get_buffer(p->in, n));
    p->phrase.fill(out, n);
    const std::int64_t f = p->frames.load(std::memory_order_relaxed);
    const std::int64_t k = std::min<std::int64_t>(n, p->capacity - f);
    if (k > 0) {
        std::copy(out, out + k, p->played.begin() + f);
        std::copy(in, in + k, p->heard.begin() + f);
        p->frames.store(f + k, std::memory_order_release);
    }
    return 0;
}

double dot(const float* a, const float* b, std::int64_t n) {
    double s = 0.0;
    for (std::int64_t i = 0; i < n; ++i)
        s += static_cast<double>(a[i]) * b[i];
    return s;
}

// How well y matches x (least-squares gain): 1 - normalised correlation^2.
double mismatch(const float* x, const float* y, std::int64_t n) {
    const double xy = dot(x, y, n), xx = dot(x, x, n), yy = dot(y, y, n);
    if (xx <= 0.0 || yy <= 0.0)
        return 1.0;
    return 1.0 - xy * xy / (xx * yy);
}

int analyse(const Probe& p, double rate, double warm, double measured);

} // namespace

int main(int argc, char** argv) {
    Probe p;
    if (argc == 5 && std::string(argv[1]) == "--analyse") {
        std::FILE* f = std::fopen(argv[2], "rb");
        if (f == nullptr)
            return 1;
        float pair[2];
        while (std::fread(pair, sizeof pair, 1, f) == 1) {
            p.played.push_back(pair[0]);
            p.heard.push_back(pair[1]);
        }
        std::fclose(f);
        p.capacity = static_cast<std::int64_t>(p.played.size());
        return analyse(p, 48000.0, std::atof(argv[3]), std::atof(argv[4]));
    }
    const double warm = argc > 1 ? std::atof(argv[1]) : 20.0;
    const double measured = argc > 2 ? std::atof(argv[2]) : 60.0;
    p.client = jack_client_open("tunvoy-probe", JackNoStartServer, nullptr);
    if (p.client == nullptr) {
        std::printf("LinkDelayProbe: no JACK server\n");
        return 1;
    }
    const double rate = jack_get_sample_rate(p.client);
    p.capacity = static_cast<std::int64_t>((warm + measured + 0.5) * rate);
    p.played.assign(static_cast<std::size_t>(p.capacity), 0.0f);
    p.heard.assign(static_cast<std::size_t>(p.capacity), 0.0f);
    p.voice = jack_port_register(p.client, "voice", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    p.in = jack_port_register(p.client, "out_L", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(p.client, process, &p);
    if (p.voice == nullptr || p.in == nullptr || jack_activate(p.client) != 0) {
        std::printf("LinkDelayProbe: cannot set up the JACK client\n");
        return 1;
    }
    // The receiver may come up after the probe: connect until it holds.
    while (p.frames.load(std::memory_order_acquire) < p.capacity) {
        if (!jack_port_connected(p.in))
            jack_connect(p.client, "TunvoyReceiver:out_L", "tunvoy-probe:out_L");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    jack_deactivate(p.client);
    jack_client_close(p.client);
    if (argc > 3) {
        if (std::FILE* f = std::fopen(argv[3], "wb")) {
            for (std::int64_t i = 0; i < p.capacity; ++i) {
                const float pair[2] = {p.played[static_cast<std::size_t>(i)],
                                       p.heard[static_cast<std::size_t>(i)]};
                std::fwrite(pair, sizeof pair, 1, f);
            }
            std::fclose(f);
        }
    }
    return analyse(p, rate, warm, measured);
}

namespace {

// The lag (0 to maxLag samples) at which the played phrase best matches the
// n samples heard from frame at: coarse at a quarter of the rate, then at
// the full rate around it. Its mismatch in *score.
std::int64_t findLag(const Probe& p, std::int64_t at, std::int64_t n, std::int64_t maxLag,
                     double* score) {
    const float* x = p.played.data();
    const float* y = p.heard.data();
    std::vector<float> yd, xd;
    for (std::int64_t i = at; i + 3 < at + n; i += 4)
        yd.push_back(y[i] + y[i + 1] + y[i + 2] + y[i + 3]);
    for (std::int64_t i = at - maxLag - 4; i + 3 < at + n; i += 4)
        xd.push_back(x[i] + x[i + 1] + x[i + 2] + x[i + 3]);
    const auto nd = static_cast<std::int64_t>(yd.size());
    double least = 2.0;
    std::int64_t coarse = 0;
    for (std::int64_t lag = 0; lag <= maxLag / 4; ++lag) {
        const double m = mismatch(xd.data() + (maxLag / 4 + 1 - lag), yd.data(), nd);
        if (m < least) {
            least = m;
            coarse = lag * 4;
        }
    }
    least = 2.0;
    std::int64_t fine = coarse;
    for (std::int64_t lag = std::max<std::int64_t>(0, coarse - 6); lag <= coarse + 6; ++lag) {
        const double m = mismatch(x + at - lag, y + at, n);
        if (m < least) {
            least = m;
            fine = lag;
        }
    }
    *score = least;
    return fine;
}

int analyse(const Probe& p, double rate, double warm, double measured) {
    // Each 64-sample block of out_L is matched against the phrase within 2
    // samples of the last block's lag (the drift follower moves it by at
    // most 5000 ppm, 0.3 samples a block); a block that matches nowhere
    // there is lost, and the lag is looked for anew over the next 1024
    // samples (0 to 100 ms), taken when they match clearly. A block of
    // silence on both sides counts for neither.
    const auto maxLag = static_cast<std::int64_t>(rate / 10);
    const auto begin = static_cast<std::int64_t>(warm * rate);
    const std::int64_t end = p.capacity - 2048;
    const float* x = p.played.data();
    const float* y = p.heard.data();
    double power = 0.0;
    for (std::int64_t i = begin; i < end; ++i)
        power += static_cast<double>(x[i]) * x[i];
    power /= static_cast<double>(end - begin);
    const double quiet = 1e-3 * power * 64.0;
    const bool verbose = std::getenv("PROBE_VERBOSE") != nullptr;
    const char* match = std::getenv("PROBE_MATCH");
    const double matchMismatch = match != nullptr ? std::atof(match) : 0.01;
    std::int64_t lag = -1, blocks = 0, lost = 0;
    std::vector<double> delays; // ms, per matched block
    for (std::int64_t b = begin; b + 64 <= end; b += 64) {
        if (lag < 0) {
            double score = 1.0;
            const std::int64_t found = findLag(p, b, 1024, maxLag, &score);
            if (score > 0.05)
                continue; // nothing clear yet (before the voice)
            lag = found;
        }
        const double xx = dot(x + b - lag, x + b - lag, 64);
        const double yy = dot(y + b, y + b, 64);
        if (xx < quiet && yy < quiet)
            continue;
        blocks += 1;
        double least = 2.0;
        std::int64_t best = lag;
        for (std::int64_t l = std::max<std::int64_t>(0, lag - 2); l <= lag + 2; ++l) {
            const double m = mismatch(x + b - l, y + b, 64);
            if (m < least) {
                least = m;
                best = l;
            }
        }
        if (least <= matchMismatch) {
            lag = best;
            delays.push_back(static_cast<double>(lag) * 1000.0 / rate);
            continue;
        }
        lost += 1;
        double score = 1.0;
        const std::int64_t found = findLag(p, b + 64, 1024, maxLag, &score);
        if (verbose)
            std::printf("lost block at %.4f s (lag %lld, mismatch %.3f); next lag %lld (%.3f)\n",
                        static_cast<double>(b) / rate, static_cast<long long>(lag), least,
                        static_cast<long long>(found), score);
        if (score <= 0.05)
            lag = found;
    }
    if (delays.empty()) {
        std::printf("LinkDelayProbe: the receiver's output does not match the phrase\n");
        return 1;
    }
    std::sort(delays.begin(), delays.end());
    const auto at = [&](double q) {
        return delays[static_cast<std::size_t>(q * static_cast<double>(delays.size() - 1))];
    };
    const double lostSeconds = static_cast<double>(lost) * 64.0 / rate;
    std::printf("e2e delay median %.2f ms, p10 %.2f ms, p90 %.2f ms; lost %lld of %lld blocks "
                "(%.3f s per minute)\n",
                at(0.5), at(0.1), at(0.9), static_cast<long long>(lost),
                static_cast<long long>(blocks), lostSeconds * 60.0 / measured);
    return 0;
}

} // namespace
