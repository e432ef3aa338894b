// Click to out_L on the loopback: a phone without the app (headless
// Chromium, its fake microphone playing a WAV of clicks, on the Opus track
// or the data channel) against the app path (the phone simulator in JACK
// loopback mode, sending 480-sample packets, the Opus route's 10 ms), both
// into the same receiver on the test rig's JACK dummy server and private
// network namespace (needs root, like the end-to-end tests). Both phones'
// chains are transparent (no gate, auto-level, low cut, reverb or howl
// notches), so a click leaves as it came.
//
// Where a click starts:
// - app path: the frame at which this bench's JACK client plays the click
//   on its own port, which the simulator takes in the same cycle;
// - browser path: from the browser's own capture timestamp of the click's
//   chunk, read by a test-only observer on the microphone's track that the
//   page runs with ?probe=1 (see the click's start below), on the page's
//   performance.now() timeline, mapped to the monotonic clock through the
//   wall clock.
// Where it ends: the first sample above 0.1 of it on out_L, recorded by the
// same JACK client, in JACK frames (app path) or, through JACK's cycle
// times, on the monotonic clock (browser path).
// Between the two, a packet socket on the namespace's loopback (it only
// listens) stamps each click's packet: the first loud app datagram, or the
// first Opus packet well above the silent ones' size; that splits the path
// into the phone's side (to_wire) and the receiver's (wire_to_out). The
// data channel's packets are all alike once encrypted: no split there.
//
// Counters (ms unless named otherwise): median and p90 of click to out_L,
// clicks measured, extra (the browser's median less the app path's, when
// that ran first in this process), to_wire and wire_to_out medians, the
// jitter buffer's queued and target medians from the statistics lines, and
// for the browser its capture: chunk_wait (the wait for the rest of the
// click's capture chunk), stamp_to_sink (the browser's own figure from
// stamp to delivery at the track's sinks, averageLatency over a second),
// chunk_to_page (stamp to the chunk's arrival on the page's main thread,
// the check of the timeline), page_clock (the page's clock against this
// bench's around a driver call, ± page_clock_pm: a coarse check of the
// mapping), and for the Opus track libopus's own figure for its encoder's
// lookahead in the VOIP application. Beside them, per path: how evenly the
// packets reach the wire (wire_spread, its 98th percentile and its most:
// each packet's arrival less the time its stream position is due, above
// the earliest), what the singer's buffer missed (gap_samples, late,
// underruns), and for the browser the track's latency and rate as it set
// them up and whether it takes a latency constraint.

#include <benchmark/benchmark.h>

#include <jack/jack.h>
#include <opus.h>
#include <sndfile.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "WebBenchRig.h"
#include "settings/Settings.h"
#include "support/Browser.h"
#include "support/LiveRig.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

constexpr double rate = 48000.0;
// Clicks 12007 frames apart (about 250 ms): far more than any delay here,
// and no multiple of a 480-sample packet or a 64-frame cycle, so that the
// clicks fall on every place in a packet.
constexpr std::int64_t clickSpacing = 12007;
constexpr int clickLength = 96; // 2 ms of 1 kHz, peak 0.5
constexpr float threshold = 0.1f;
constexpr std::int64_t quietBefore = 2400; // 50 ms below the threshold before an onset
constexpr auto measureFor = 20s;
constexpr std::uint64_t appId = 0xa1, browserId = 0xb1;

float clickSample(int i) {
    return 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * i / rate));
}

// The clicks as a 16-bit WAV for the browser's fake microphone, which plays
// it from the start of capture and loops it: twelve clicks, one period each.
void writeClickWav(const std::string& path) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f)
        return;
    std::vector<float> x(static_cast<std::size_t>(12 * clickSpacing), 0.0f);
    for (std::size_t k = 0; k < 12; ++k)
        for (int i = 0; i < clickLength; ++i)
            x[k * clickSpacing + 6000 + static_cast<std::size_t>(i)] = clickSample(i);
    sf_write_float(f, x.data(), static_cast<sf_count_t>(x.size()));
    sf_close(f);
}

double monotonicUs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

double realtimeUs() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// One JACK client: a port that plays the clicks (while `clicking`) and a
// port that records out_L, with every cycle's JACK frame time and its
// monotonic times. All memory is taken before activation.
class ClickClient {
  public:
    static constexpr std::int64_t capacity = 48000 * 60; // frames recorded at most
    static constexpr std::int64_t maxCycles = capacity / 16;
    static constexpr std::int64_t maxClicks = 4096;

    ClickClient() : recorded(capacity), cycles(maxCycles), clicks(maxClicks) {
        jack_status_t status{};
        client = jack_client_open("weblat", JackNoStartServer, &status);
        if (!client)
            return;
        out = jack_port_register(client, "click", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        in = jack_port_register(client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        if (!out || !in || jack_set_process_callback(client, &ClickClient::process, this) != 0 ||
            jack_activate(client) != 0)
            return;
        ok = jack_connect(client, "TunvoyReceiver:out_L", jack_port_name(in)) == 0;
    }
    ~ClickClient() {
        if (client)
            jack_client_close(client);
    }

    struct Cycle {
        jack_nframes_t frames = 0; // JACK frame time of the cycle's first frame
        jack_time_t usecs = 0, nextUsecs = 0;
        jack_nframes_t size = 0;
        std::int64_t first = 0; // index of its first frame in `recorded`
    };

    bool ok = false;
    std::atomic<bool> clicking{false};
    std::atomic<bool> recording{false};
    std::vector<float> recorded;
    std::vector<Cycle> cycles;
    std::vector<jack_nframes_t> clicks; // JACK frame times of the clicks played
    std::atomic<std::int64_t> frames{0}, cycleCount{0}, clickCount{0};

    // Onsets on out_L: JACK frame time and JACK's µs of each.
    struct Onset {
        double frame;
        double us;
    };
    std::vector<Onset> onsets() const {
        std::vector<Onset> found;
        const std::int64_t n = frames.load(std::memory_order_acquire);
        const std::int64_t c = cycleCount.load(std::memory_order_acquire);
        std::int64_t quiet = 0, k = 0; // a click cut by the start is no onset
        for (std::int64_t i = 0; i < n; ++i) {
            if (std::fabs(recorded[static_cast<std::size_t>(i)]) <= threshold) {
                ++quiet;
                continue;
            }
            if (quiet >= quietBefore) {
                while (k + 1 < c && cycles[static_cast<std::size_t>(k + 1)].first <= i)
                    ++k;
                const Cycle& y = cycles[static_cast<std::size_t>(k)];
                const double into = static_cast<double>(i - y.first);
                const double usPerFrame =
                    static_cast<double>(y.nextUsecs - y.usecs) / static_cast<double>(y.size);
                found.push_back({static_cast<double>(y.frames) + into,
                                 static_cast<double>(y.usecs) + into * usPerFrame});
            }
            quiet = 0;
        }
        return found;
    }

    // JACK's clock (jack_get_time) is not the monotonic clock the browser
    // and the kernel stamp with (here it ran on the raw hardware clock,
    // which parts from it by the clock's frequency corrections, 164 ms on
    // this machine): the monotonic clock minus JACK's, by the tightest of a
    // few readings between two of the monotonic clock.
    double monoMinusJackUs() const {
        double best = 1e300, offset = 0.0;
        for (int i = 0; i < 20; ++i) {
            const double before = monotonicUs();
            const auto jackUs = static_cast<double>(jack_get_time());
            const double after = monotonicUs();
            if (after - before < best) {
                best = after - before;
                offset = (before + after) / 2.0 - jackUs;
            }
        }
        return offset;
    }

    // JACK's µs of JACK frame time f, by the recorded cycle that holds it
    // (NaN when none does).
    double frameUs(double f) const {
        const std::int64_t c = cycleCount.load(std::memory_order_acquire);
        for (std::int64_t k = 0; k < c; ++k) {
            const Cycle& y = cycles[static_cast<std::size_t>(k)];
            const double into = f - static_cast<double>(y.frames);
            if (into >= 0.0 && into < static_cast<double>(y.size))
                return static_cast<double>(y.usecs) +
                       into * static_cast<double>(y.nextUsecs - y.usecs) /
                           static_cast<double>(y.size);
        }
        return NAN;
    }

  private:
    // Audio thread: no allocation, lock or system call.
    static int process(jack_nframes_t n, void* self) {
        auto* c = static_cast<ClickClient*>(self);
        jack_nframes_t frameTime = 0;
        jack_time_t usecs = 0, next = 0;
        float period = 0.0f;
        jack_get_cycle_times(c->client, &frameTime, &usecs, &next, &period);
        auto* o = static_cast<float*>(jack_port_get_buffer(c->out, n));
        const bool on = c->clicking.load(std::memory_order_relaxed);
        for (jack_nframes_t i = 0; i < n; ++i) {
            const std::int64_t at = static_cast<std::int64_t>(frameTime) + i;
            const std::int64_t phase = at % clickSpacing;
            if (phase == 0 && on) {
                const std::int64_t k = c->clickCount.load(std::memory_order_relaxed);
                if (k < maxClicks) {
                    c->clicks[static_cast<std::size_t>(k)] = frameTime + i;
                    c->clickCount.store(k + 1, std::memory_order_release);
                }
                c->burst = 0;
            }
            o[i] = c->burst < clickLength ? clickSample(c->burst++) : 0.0f;
        }
        if (c->recording.load(std::memory_order_relaxed)) {
            const std::int64_t f = c->frames.load(std::memory_order_relaxed);
            const std::int64_t y = c->cycleCount.load(std::memory_order_relaxed);
            if (f + n <= capacity && y < maxCycles) {
                const auto* in = static_cast<const float*>(jack_port_get_buffer(c->in, n));
                std::copy(in, in + n, c->recorded.begin() + f);
                c->cycles[static_cast<std::size_t>(y)] = {frameTime, usecs, next, n, f};
                c->cycleCount.store(y + 1, std::memory_order_release);
                c->frames.store(f + n, std::memory_order_release);
            }
        }
        return 0;
    }

    jack_client_t* client = nullptr;
    jack_port_t* out = nullptr;
    jack_port_t* in = nullptr;
    int burst = clickLength;
};

// What the loopback carries into this namespace's receiver, seen from a
// packet socket (it only listens): each UDP packet's kernel time on the
// monotonic clock, its destination port and length, whether it is RTP, and
// for the app's datagrams whether a sample is above the threshold.
class Sniffer {
  public:
    struct Packet {
        double us = 0.0;
        std::uint16_t port = 0;
        std::size_t length = 0;
        bool rtp = false;
        bool loud = false;
        // The stream position it carries: an RTP packet's timestamp, an app
        // datagram's position (both 48 kHz samples).
        std::uint32_t stamp = 0;
    };
    explicit Sniffer(double wallMinusMonoUs) : offset(wallMinusMonoUs) {
        fd = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
        if (fd < 0)
            return;
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_IP);
        at.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
        const int on = 1;
        if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
            setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
            close(fd);
            fd = -1;
            return;
        }
        thread = std::thread([this] { listen(); });
    }
    ~Sniffer() {
        stop = true;
        if (thread.joinable())
            thread.join();
        if (fd >= 0)
            close(fd);
    }
    bool ok() const { return fd >= 0; }
    std::vector<Packet> packets() {
        std::lock_guard<std::mutex> hold(lock);
        return seen;
    }

  private:
    void listen() {
        unsigned char buffer[65536];
        char control[256];
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            sockaddr_ll from{};
            iovec io{buffer, sizeof buffer};
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &io;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = recvmsg(fd, &msg, 0);
            // Each loopback packet shows twice, going out and coming in.
            if (n < 28 || from.sll_pkttype == PACKET_OUTGOING)
                continue;
            double wallUs = 0.0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec t{};
                    std::memcpy(&t, CMSG_DATA(c), sizeof t);
                    wallUs =
                        static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
                }
            const std::size_t ihl = static_cast<std::size_t>(buffer[0] & 0x0f) * 4;
            if ((buffer[0] >> 4) != 4 || buffer[9] != IPPROTO_UDP ||
                static_cast<std::size_t>(n) < ihl + 8 + 2)
                continue;
            const unsigned char* udp = buffer + ihl;
            const unsigned char* body = udp + 8;
            const std::size_t length = static_cast<std::size_t>(n) - ihl - 8;
            Packet packet;
            packet.us = wallUs - offset;
            packet.port = static_cast<std::uint16_t>(udp[2] << 8 | udp[3]);
            packet.length = length;
            // RTP: version 2, and no RTCP packet type (192 to 223).
            packet.rtp = (body[0] & 0xc0) == 0x80 && (body[1] < 192 || body[1] > 223);
            const std::size_t at = packet.port == 50505 ? 0 : 4;
            if (length >= at + 4)
                packet.stamp = static_cast<std::uint32_t>(body[at]) << 24 |
                               static_cast<std::uint32_t>(body[at + 1]) << 16 |
                               static_cast<std::uint32_t>(body[at + 2]) << 8 | body[at + 3];
            if (packet.port == 50505)
                for (std::size_t i = 16; i + 4 <= length; i += 4) {
                    float x = 0.0f;
                    std::memcpy(&x, body + i, 4);
                    packet.loud = packet.loud || std::fabs(x) > threshold;
                }
            std::lock_guard<std::mutex> hold(lock);
            seen.push_back(packet);
        }
    }

    const double offset;
    int fd = -1;
    std::atomic<bool> stop{false};
    std::thread thread;
    std::mutex lock;
    std::vector<Packet> seen;
};

// The time on the wire of each click: the first loud app datagram after a
// quiet one, or the first RTP packet well above the silent ones' size after
// one of those (an Opus packet that carries a click is several times the
// size of one that carries silence).
std::vector<double> wireOnsets(const std::vector<Sniffer::Packet>& packets, bool app) {
    std::vector<double> onsets;
    std::vector<std::size_t> sizes;
    for (const auto& p : packets)
        if (!app && p.rtp && p.port != 50505)
            sizes.push_back(p.length);
    if (!app && sizes.empty())
        return onsets;
    std::size_t silent = 0;
    if (!app) {
        std::sort(sizes.begin(), sizes.end());
        silent = sizes[sizes.size() / 2];
    }
    bool before = true; // the packet before was quiet
    for (const auto& p : packets) {
        if (app ? p.port != 50505 : (!p.rtp || p.port == 50505))
            continue;
        const bool loud = app ? p.loud : p.length > silent + 15;
        if (loud && before)
            onsets.push_back(p.us);
        before = !loud;
    }
    return onsets;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(std::lround(p * static_cast<double>(v.size() - 1)));
    return v[i];
}

// How unevenly the stream's packets reach the wire: each packet's arrival
// less the time its stream position is due (48 kHz), the phone's clock
// against the monotonic one taken out by a least-squares line, above the
// earliest: the extra delay the receiver's jitter target has to cover (in
// ms, one entry per packet).
std::vector<double> wireSpread(const std::vector<Sniffer::Packet>& packets, bool app) {
    std::vector<double> x, y;
    bool have = false;
    std::uint32_t last = 0;
    double position = 0.0;
    for (const auto& p : packets) {
        if (app ? p.port != 50505 : (!p.rtp || p.port == 50505))
            continue;
        // Unwrapped against the packet before, by the signed difference.
        position = have ? position + static_cast<std::int32_t>(p.stamp - last) : 0.0;
        last = p.stamp;
        have = true;
        x.push_back(position / rate * 1000.0);
        y.push_back(p.us / 1000.0);
    }
    std::vector<double> spread;
    if (x.size() < 100)
        return spread;
    double mx = 0.0, my = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i)
        mx += x[i], my += y[i];
    mx /= static_cast<double>(x.size());
    my /= static_cast<double>(x.size());
    double sxy = 0.0, sxx = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i)
        sxy += (x[i] - mx) * (y[i] - my), sxx += (x[i] - mx) * (x[i] - mx);
    const double slope = sxx > 0.0 ? sxy / sxx : 1.0;
    for (std::size_t i = 0; i < x.size(); ++i)
        spread.push_back(y[i] - my - slope * (x[i] - mx));
    const double floor = *std::min_element(spread.begin(), spread.end());
    for (double& s : spread)
        s -= floor;
    return spread;
}

// The delay of each start to the first onset after it, within one spacing.
std::vector<double> delays(const std::vector<double>& starts, const std::vector<double>& ends,
                           double spacing) {
    std::vector<double> d;
    for (double s : starts) {
        auto e = std::lower_bound(ends.begin(), ends.end(), s);
        if (e != ends.end() && *e - s < spacing)
            d.push_back(*e - s);
    }
    return d;
}

// The numbers of the JSON array named `key` in `json`, nested arrays
// flattened.
std::vector<double> numbers(const std::string& json, const std::string& key) {
    std::vector<double> v;
    const std::size_t at = json.find("\"" + key + "\":[");
    if (at == std::string::npos)
        return v;
    int depth = 0;
    for (const char* p = json.c_str() + at + key.size() + 3; *p;) {
        if (*p == '[' || *p == ']') {
            depth += *p == '[' ? 1 : -1;
            ++p;
            if (depth == 0)
                break;
            continue;
        }
        char* end = nullptr;
        const double x = std::strtod(p, &end);
        if (end == p) {
            ++p;
            continue;
        }
        v.push_back(x);
        p = end;
    }
    return v;
}

// The values of `field` in a JSON text of objects.
std::vector<double> fields(const std::string& json, const std::string& field) {
    std::vector<double> v;
    const std::regex r("\"" + field + "\":(-?[0-9.eE+-]+)");
    for (auto i = std::sregex_iterator(json.begin(), json.end(), r); i != std::sregex_iterator();
         ++i)
        v.push_back(std::stod((*i)[1]));
    return v;
}

void transparentChain(std::uint64_t id) {
    for (const auto& [word, value] : {std::pair<const char*, float>{"volume", 0.0f},
                                      {"gateOn", 0.0f},
                                      {"level", 0.0f},
                                      {"lowCut", 0.0f},
                                      {"reverb", 0.0f},
                                      {"stopHowl", 0.0f}})
        Settings::save(id, word, value);
    Settings::sync(10s);
}

std::optional<double> appMedianMs;

// 0: the phone simulator; 1: a browser on the Opus track; 2: a browser on
// the data channel.
void clickToOutL(benchmark::State& state) {
    const auto path = state.range(0);
    LiveRig rig;
    if (!webRigReady(state, rig, path != 0))
        return;
    Settings::setDatabasePath(Settings::databasePath());
    transparentChain(path == 0 ? appId : browserId);
    auto receiver = rig.startReceiver({"--headless"});
    if (!receiver->waitFor("phones without the app: ", 20s)) {
        state.SkipWithError(("no receiver: " + receiver->output()).c_str());
        return;
    }
    ClickClient jack;
    if (!jack.ok) {
        state.SkipWithError("the bench's JACK client did not connect");
        return;
    }
    TempDir dir;
    std::unique_ptr<Child> phone;
    std::unique_ptr<Browser> browser;
    if (path == 0) {
        jack.clicking = true;
        phone = rig.startPhone({"--loopback", "weblat:click", "--frames", "480", "--id", "a1",
                                "--seconds", "0", "--quiet"});
    } else {
        writeClickWav(dir.file("clicks.wav"));
        browser = std::make_unique<Browser>(dir.file("profile"), dir.file("clicks.wav"));
        if (!browser->ok()) {
            state.SkipWithError(browser->failure.c_str());
            return;
        }
        const std::string page = std::string("https://127.0.0.1:50506/?probe=1&transport=") +
                                 (path == 1 ? "opus" : "datachannel");
        browser->open(page);
        browser->script("localStorage.setItem('tunvoy.phoneId', 'b1');");
        browser->open(page);
        browser->click("#sing");
    }
    if (!receiver->waitFor(path == 0 ? "phone a1 \u2192" : "phone b1 \u2192", 30s)) {
        state.SkipWithError(("the phone did not bind: " + receiver->output()).c_str());
        return;
    }
    // The jitter buffer settles on its target first, and the drift
    // follower, 5 s after the start's underruns, below it for whole packets.
    std::this_thread::sleep_for(10s);

    for (auto _ : state) {
        const std::int64_t clicksBefore = jack.clickCount.load();
        const std::size_t outputBefore = receiver->output().size();
        const double wallMinusMonoBefore = realtimeUs() - monotonicUs();
        const double fromUs = monotonicUs();
        Sniffer wire(wallMinusMonoBefore);
        const double monoMinusJackBefore = jack.monoMinusJackUs();
        jack.recording = true;
        std::this_thread::sleep_for(measureFor);
        jack.recording = false;
        const double toUs = monotonicUs();
        const double wallMinusMonoAfter = realtimeUs() - monotonicUs();
        const double wallMinusMono = (wallMinusMonoBefore + wallMinusMonoAfter) / 2.0;
        const double monoMinusJack = (monoMinusJackBefore + jack.monoMinusJackUs()) / 2.0;
        auto onsets = jack.onsets();
        for (auto& o : onsets)
            o.us += monoMinusJack;
        state.counters["jack_behind_ms"] = monoMinusJack / 1000.0;
        std::vector<double> d, startsUs;
        if (path == 0) {
            std::vector<double> starts, ends;
            for (std::int64_t k = clicksBefore; k < jack.clickCount.load(); ++k)
                starts.push_back(static_cast<double>(jack.clicks[static_cast<std::size_t>(k)]));
            for (const auto& o : onsets)
                ends.push_back(o.frame);
            for (double x : delays(starts, ends, static_cast<double>(clickSpacing)))
                d.push_back(x / rate * 1000.0);
            for (double f : starts)
                if (const double us = jack.frameUs(f); !std::isnan(us))
                    startsUs.push_back(us + monoMinusJack);
        } else {
            const std::string probe = browser->script("return JSON.stringify(window.tunvoyProbe);");
            // The page's JSON comes as a string inside the driver's answer.
            std::string json;
            for (std::size_t i = 0; i < probe.size(); ++i)
                if (!(probe[i] == '\\' && i + 1 < probe.size() && probe[i + 1] == '"'))
                    json += probe[i];
            // The capture timestamps are on the page's performance.now()
            // timeline (µs), whose origin timeOrigin is wall-clock time: to
            // the monotonic clock through the wall clock's offset from it,
            // taken before and after the run.
            const std::vector<double> origin = fields(json, "timeOrigin");
            const std::vector<double> arrivals = numbers(json, "arrivals");
            std::vector<double> lags;
            for (std::size_t i = 0; i + 1 < arrivals.size(); i += 2)
                lags.push_back((arrivals[i + 1] - arrivals[i]) / 1000.0);
            const double lag = percentile(lags, 0.5);
            if (origin.empty() || lags.empty() || !(lag > -1.0 && lag < 500.0)) {
                state.SkipWithError(("the page's capture timestamps are not on its "
                                     "performance.now() timeline: " +
                                     json.substr(0, 400))
                                        .c_str());
                break;
            }
            // A click's start: its chunk's timestamp, less the chunk's
            // length, plus its place in the chunk. The fake microphone hands
            // over each chunk when its last sample is due and stamps it with
            // that moment (the browser's capture-to-delivery figure below is
            // a fraction of a millisecond, and taken at face value the stamp
            // puts the click's Opus packet on the wire before the click),
            // where a real microphone's stamp is its first sample's: the
            // wait for the rest of the chunk is the browser's capture.
            const double toMono = origin[0] * 1000.0 - wallMinusMono;
            const std::vector<double> found = numbers(json, "clicks");
            std::vector<double> starts, ends, chunkWait;
            for (std::size_t i = 0; i + 3 < found.size(); i += 4) {
                const double chunkUs = found[i + 2] / found[i + 3] * 1e6;
                const double intoUs = found[i + 1] / found[i + 3] * 1e6;
                const double us = found[i] + toMono - chunkUs + intoUs;
                if (us >= fromUs && us <= toUs) {
                    starts.push_back(us);
                    chunkWait.push_back((chunkUs - intoUs) / 1000.0);
                    state.counters["chunk_frames"] = found[i + 2];
                    state.counters["chunk_rate"] = found[i + 3];
                }
            }
            for (const auto& o : onsets)
                ends.push_back(o.us);
            for (double x : delays(starts, ends, static_cast<double>(clickSpacing) / rate * 1e6))
                d.push_back(x / 1000.0);
            startsUs = starts;
            // The browser's capture: the wait for the rest of the chunk, and
            // the browser's own figure from stamp to delivery at the track's
            // sinks (its averageLatency over each second), with the check of
            // the time from stamp to the page's main thread.
            state.counters["chunk_wait_ms"] = percentile(chunkWait, 0.5);
            if (path == 1) {
                // Opus's own delay (its encoder's lookahead) for the VOIP
                // application, the browser's default for a microphone,
                // from libopus: a figure, not a measurement.
                int error = 0;
                OpusEncoder* e = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
                opus_int32 lookahead = 0;
                if (e && opus_encoder_ctl(e, OPUS_GET_LOOKAHEAD(&lookahead)) == OPUS_OK)
                    state.counters["opus_lookahead_ms"] = lookahead / 48.0;
                if (e)
                    opus_encoder_destroy(e);
            }
            state.counters["stamp_to_sink_ms"] = percentile(fields(json, "averageLatency"), 0.5);
            state.counters["stamp_to_sink_max_ms"] =
                percentile(fields(json, "maximumLatency"), 0.5);
            state.counters["chunk_to_page_ms"] = lag;
            // The microphone's track as the browser set it up: its latency
            // (s) and rate, and whether it takes a latency constraint.
            state.counters["track_latency_ms"] =
                percentile(fields(json, "trackLatency"), 0.5) * 1e3;
            state.counters["track_rate"] = percentile(fields(json, "trackRate"), 0.5);
            state.counters["latency_supported"] =
                json.find("\"latencySupported\":true") != std::string::npos;
            state.counters["clock_slew_us"] = wallMinusMonoAfter - wallMinusMonoBefore;
            // The check of that mapping: the page's clock against this
            // bench's around one call (a driver round trip, some ms wide).
            std::vector<double> misses, widths;
            for (int i = 0; i < 5; ++i) {
                const double before = monotonicUs();
                const std::string now = browser->script("return (performance.timeOrigin * 1000 + "
                                                        "performance.now() * 1000).toFixed(0);");
                const double after = monotonicUs();
                std::smatch m;
                if (std::regex_search(now, m, std::regex("\"value\":\"([0-9]+)\"")))
                    misses.push_back((std::stod(m[1]) - wallMinusMono - (before + after) / 2.0) /
                                     1000.0),
                        widths.push_back((after - before) / 2000.0);
            }
            state.counters["page_clock_ms"] = percentile(misses, 0.5);
            state.counters["page_clock_pm_ms"] = percentile(widths, 0.5);
        }
        // The split at the wire: click to its packet on the loopback (the
        // phone's side) and packet to out_L (the receiver's side). Not for
        // the data channel, whose packets are all alike once encrypted.
        if (wire.ok() && path != 2) {
            const std::vector<double> onWire = wireOnsets(wire.packets(), path == 0);
            std::vector<double> outs;
            for (const auto& o : onsets)
                outs.push_back(o.us);
            const double spacingUs = static_cast<double>(clickSpacing) / rate * 1e6;
            const std::vector<double> send = delays(startsUs, onWire, spacingUs);
            const std::vector<double> receive = delays(onWire, outs, spacingUs);
            state.counters["to_wire_ms"] = percentile(send, 0.5) / 1000.0;
            state.counters["to_wire_min_ms"] = percentile(send, 0.0) / 1000.0;
            state.counters["wire_to_out_ms"] = percentile(receive, 0.5) / 1000.0;
            state.counters["wire_clicks"] = static_cast<double>(receive.size());
            // The packets' arrival on the wire: the spread the jitter target
            // has to cover (median, 98th percentile, the latest).
            const std::vector<double> spread = wireSpread(wire.packets(), path == 0);
            state.counters["wire_spread_ms"] = percentile(spread, 0.5);
            state.counters["wire_spread_p98_ms"] = percentile(spread, 0.98);
            state.counters["wire_spread_max_ms"] = percentile(spread, 1.0);
            // The same above the earliest 1 %, which one packet early by a
            // fluke (a clock step) does not move.
            const double robust = percentile(spread, 0.01);
            state.counters["wire_spread_p98_p1_ms"] = percentile(spread, 0.98) - robust;
        }
        // The receiver's jitter buffer meanwhile, from its statistics lines.
        {
            std::vector<double> queued, target;
            double gaps = 0.0, late = 0.0, underruns = 0.0;
            static const std::regex stats("\\] pkts/s [0-9]+ \\(([0-9]+) frames\\)  queued "
                                          "([0-9.]+) ms  target ([0-9.]+) ms  gaps ([0-9]+) smp  "
                                          "late ([0-9]+)  underruns ([0-9]+)");
            const std::string out = receiver->output().substr(outputBefore);
            for (auto i = std::sregex_iterator(out.begin(), out.end(), stats);
                 i != std::sregex_iterator(); ++i) {
                queued.push_back(std::stod((*i)[2]));
                target.push_back(std::stod((*i)[3]));
                state.counters["packet_frames"] = std::stod((*i)[1]);
                gaps += std::stod((*i)[4]);
                late += std::stod((*i)[5]);
                underruns += std::stod((*i)[6]);
            }
            // What the stream missed meanwhile: samples of gaps, late
            // packets, underruns.
            state.counters["gap_samples"] = gaps;
            state.counters["late"] = late;
            state.counters["underruns"] = underruns;
            state.counters["queued_ms"] = percentile(queued, 0.5);
            state.counters["target_ms"] = percentile(target, 0.5);
        }
        state.SetIterationTime(std::chrono::duration<double>(measureFor).count());
        state.counters["clicks"] = static_cast<double>(d.size());
        state.counters["median_ms"] = percentile(d, 0.5);
        state.counters["p90_ms"] = percentile(d, 0.9);
        if (path == 0)
            appMedianMs = percentile(d, 0.5);
        else if (appMedianMs)
            state.counters["extra_ms"] = percentile(d, 0.5) - *appMedianMs;
        if (d.size() < 20)
            state.SkipWithError(("too few clicks measured: " + receiver->output()).c_str());
    }
}

} // namespace

BENCHMARK(clickToOutL)
    ->ArgName("browser")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
