// tunvoy-phone: a stand-in for the phone app. Streams a tone, silence, a
// voice-like phrase or a file to a receiver in real time, with optional
// network faults, and prints the receiver's replies with their round-trip
// times. In loopback mode it listens to JACK ports instead and streams what
// they carry, like a phone that hears the speakers.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <jack/jack.h>
#include <memory>
#include <netdb.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "Source.h"
#include "net/StreamDatagram.h"

namespace {

const char usage[] =
    "usage: tunvoy-phone [options]\n"
    "  --host H          receiver address (default 127.0.0.1)\n"
    "  --port P          receiver UDP port (default 50505)\n"
    "  --id HEX          phone identifier in hexadecimal (default 1)\n"
    "  --rate HZ         sample rate in the packet header (default 48000)\n"
    "  --frames N        samples per packet (default 240)\n"
    "  --seconds S       stream for S seconds (default 10; 0 = until killed)\n"
    "  --position N      stream position of the first packet (default 0)\n"
    "  --tone HZ         a sine tone (the default source, 440 Hz)\n"
    "  --amplitude A     peak of the tone or phrase (default 0.25)\n"
    "  --silence         stream zeros\n"
    "  --phrase          stream a voice-like test phrase\n"
    "  --file PATH       stream a WAV file, or raw float32 mono for .f32/.raw\n"
    "  --loop            repeat the file instead of ending with it\n"
    "  --jitter MS       delay each packet by a random 0..MS ms (reorders when large)\n"
    "  --loss P          drop this fraction of the packets\n"
    "  --reorder P       send this fraction of the packets after the next one\n"
    "  --duplicate P     send this fraction of the packets twice\n"
    "  --seed N          seed of the fault generator (default 1)\n"
    "  --quiet           no line per reply, only the summary\n"
    "  --loopback PORT   JACK loopback: stream what this JACK output port plays\n"
    "                    (repeatable; the ports are mixed), paced by JACK\n"
    "  --check-jack      exit 0 if a JACK server is running, 1 if not (starts none)\n";

struct Options {
    std::string host = "127.0.0.1";
    std::string port = "50505";
    std::uint64_t id = 1;
    double rate = StreamDatagram::streamRate;
    std::int64_t frames = 240;
    double seconds = 10.0;
    std::uint32_t position = 0;
    double toneHz = 440.0;
    double amplitude = 0.25;
    enum class Kind { tone, silence, phrase, file } kind = Kind::tone;
    std::string file;
    bool loop = false;
    double jitterMs = 0.0;
    double loss = 0.0, reorder = 0.0, duplicate = 0.0;
    std::uint32_t seed = 1;
    bool quiet = false;
    std::vector<std::string> loopbackPorts;
    bool checkJack = false;
};

[[noreturn]] void fail(const std::string& message, int status = 2) {
    std::printf("tunvoy-phone: %s\n", message.c_str());
    std::exit(status);
}

double number(const char* text, const char* option) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (!*text || *end || errno || !std::isfinite(v))
        fail(std::string("bad value for ") + option + ": " + text);
    return v;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc)
                fail("missing value for " + a);
            return argv[++i];
        };
        if (a == "--host") {
            o.host = value();
        } else if (a == "--port") {
            o.port = value();
        } else if (a == "--id") {
            const char* v = value();
            char* end = nullptr;
            errno = 0;
            o.id = std::strtoull(v, &end, 16);
            if (!*v || *end || errno)
                fail(std::string("bad value for --id: ") + v);
        } else if (a == "--rate") {
            o.rate = number(value(), "--rate");
        } else if (a == "--frames") {
            o.frames = static_cast<std::int64_t>(number(value(), "--frames"));
            if (o.frames < 0 || o.frames > 16380)
                fail("--frames must be 0 to 16380");
        } else if (a == "--seconds") {
            o.seconds = number(value(), "--seconds");
        } else if (a == "--position") {
            o.position = static_cast<std::uint32_t>(number(value(), "--position"));
        } else if (a == "--tone") {
            o.kind = Options::Kind::tone;
            o.toneHz = number(value(), "--tone");
        } else if (a == "--amplitude") {
            o.amplitude = number(value(), "--amplitude");
        } else if (a == "--silence") {
            o.kind = Options::Kind::silence;
        } else if (a == "--phrase") {
            o.kind = Options::Kind::phrase;
        } else if (a == "--file") {
            o.kind = Options::Kind::file;
            o.file = value();
        } else if (a == "--loop") {
            o.loop = true;
        } else if (a == "--jitter") {
            o.jitterMs = number(value(), "--jitter");
        } else if (a == "--loss") {
            o.loss = number(value(), "--loss");
        } else if (a == "--reorder") {
            o.reorder = number(value(), "--reorder");
        } else if (a == "--duplicate") {
            o.duplicate = number(value(), "--duplicate");
        } else if (a == "--seed") {
            o.seed = static_cast<std::uint32_t>(number(value(), "--seed"));
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "--loopback") {
            o.loopbackPorts.push_back(value());
        } else if (a == "--check-jack") {
            o.checkJack = true;
        } else if (a == "-h" || a == "--help") {
            std::fputs(usage, stdout);
            std::exit(0);
        } else {
            std::fputs(usage, stdout);
            std::exit(2);
        }
    }
    return o;
}

double monotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The UDP side of a phone: builds stream datagrams, sends them, and matches
// the receiver's 4-byte replies with the send times of their positions.
class Link {
  public:
    Link(const Options& o) : options(o) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* found = nullptr;
        const int r = getaddrinfo(o.host.c_str(), o.port.c_str(), &hints, &found);
        if (r != 0 || !found)
            fail("cannot resolve " + o.host + ": " + gai_strerror(r), 1);
        fd = socket(found->ai_family, SOCK_DGRAM, IPPROTO_UDP);
        if (fd < 0 || connect(fd, found->ai_addr, found->ai_addrlen) != 0)
            fail("cannot reach " + o.host + ": " + std::strerror(errno), 1);
        freeaddrinfo(found);
        sendTimes.assign(ringSize, {0u, -1.0});
    }

    int socketFd() const { return fd; }

    void send(std::uint32_t position, const float* samples, std::int64_t n) {
        std::vector<unsigned char>& d = datagram;
        d.resize(StreamDatagram::headerSize + static_cast<std::size_t>(n) * sizeof(float));
        StreamDatagram::compose({.position = position,
                                 .rate = static_cast<std::uint32_t>(options.rate),
                                 .phoneId = options.id},
                                d.data());
        std::memcpy(d.data() + StreamDatagram::headerSize, samples,
                    static_cast<std::size_t>(n) * sizeof(float));
        const double now = monotonicSeconds();
        sendTimes[(position / std::max<std::uint32_t>(1, static_cast<std::uint32_t>(n))) %
                  ringSize] = {position, now};
        ::send(fd, d.data(), d.size(), 0);
        ++sent;
    }

    // Reads every reply waiting on the socket.
    void drainReplies() {
        unsigned char reply[64];
        for (;;) {
            const ssize_t n = recv(fd, reply, sizeof reply, MSG_DONTWAIT);
            if (n < 0)
                return;
            const double now = monotonicSeconds();
            ++replies;
            if (n != static_cast<ssize_t>(StreamDatagram::replySize)) {
                if (!options.quiet)
                    std::printf("reply of %zd bytes\n", n);
                continue;
            }
            const std::uint32_t position = StreamDatagram::replyPosition(reply);
            double rttMs = -1.0;
            for (const auto& [p, t] : sendTimes)
                if (p == position && t >= 0.0)
                    rttMs = (now - t) * 1000.0;
            if (rttMs >= 0.0) {
                rttMin = std::min(rttMin, rttMs);
                rttMax = std::max(rttMax, rttMs);
                rttSum += rttMs;
                ++rttCount;
            }
            if (!options.quiet) {
                if (rttMs >= 0.0)
                    std::printf("reply %u rtt %.3f ms\n", position, rttMs);
                else
                    std::printf("reply %u\n", position);
            }
        }
    }

    std::string replySummary() const {
        char text[160];
        if (rttCount > 0)
            std::snprintf(text, sizeof text, "replies %lld, rtt min %.3f avg %.3f max %.3f ms",
                          replies, rttMin, rttSum / static_cast<double>(rttCount), rttMax);
        else
            std::snprintf(text, sizeof text, "replies %lld", replies);
        return text;
    }

    long long sent = 0;

  private:
    static constexpr std::size_t ringSize = 4096;
    const Options& options;
    int fd = -1;
    std::vector<unsigned char> datagram;
    std::vector<std::pair<std::uint32_t, double>> sendTimes;
    long long replies = 0;
    long long rttCount = 0;
    double rttMin = 1e300, rttMax = 0.0, rttSum = 0.0;
};

// Waits until `deadline` (monotonic seconds) while handling replies.
void waitUntil(Link& link, double deadline) {
    for (;;) {
        link.drainReplies();
        const double left = deadline - monotonicSeconds();
        if (left <= 0.0)
            return;
        pollfd p{link.socketFd(), POLLIN, 0};
        poll(&p, 1, static_cast<int>(std::ceil(left * 1000.0)));
    }
}

int stream(const Options& o) {
    std::optional<Source> source;
    switch (o.kind) {
    case Options::Kind::tone:
        source = Source::tone(o.toneHz, o.amplitude, o.rate);
        break;
    case Options::Kind::silence:
        source = Source::silence();
        break;
    case Options::Kind::phrase:
        source = Source::phrase(o.amplitude, o.rate);
        break;
    case Options::Kind::file: {
        std::string error;
        source = Source::file(o.file, o.rate, o.loop, error);
        if (!source)
            fail(error, 1);
        break;
    }
    }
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

    const double packetSeconds = static_cast<double>(o.frames) / o.rate;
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

// --- JACK loopback -------------------------------------------------------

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

    Link link(o);
    std::printf("phone %llx streaming JACK loopback of", static_cast<unsigned long long>(o.id));
    for (const auto& p : o.loopbackPorts)
        std::printf(" %s", p.c_str());
    std::printf(" to %s port %s (%lld frames, %.0f Hz)\n", o.host.c_str(), o.port.c_str(),
                static_cast<long long>(o.frames), o.rate);

    std::vector<bool> connected(o.loopbackPorts.size(), false);
    double nextConnect = 0.0;
    std::vector<float> block(static_cast<std::size_t>(std::max<std::int64_t>(o.frames, 1)));
    std::uint32_t position = o.position;
    const double end = o.seconds > 0.0 ? monotonicSeconds() + o.seconds : 1e300;
    long long packets = 0;
    while (monotonicSeconds() < end) {
        // The ports may appear later (the receiver starts after us): retry.
        if (monotonicSeconds() >= nextConnect) {
            for (std::size_t i = 0; i < connected.size(); ++i) {
                if (connected[i])
                    continue;
                const int r = jack_connect(l.client, o.loopbackPorts[i].c_str(), self.c_str());
                if (r == 0 || r == EEXIST) {
                    connected[i] = true;
                    std::printf("listening to %s\n", o.loopbackPorts[i].c_str());
                }
            }
            nextConnect = monotonicSeconds() + 0.5;
        }
        const std::int64_t w = l.written.load(std::memory_order_acquire);
        if (w - l.readPos > Loopback::ringSize) {
            l.readPos = w - o.frames;
            l.overruns.fetch_add(1);
        }
        while (o.frames > 0 && w - l.readPos >= o.frames) {
            for (std::int64_t i = 0; i < o.frames; ++i)
                block[static_cast<std::size_t>(i)] =
                    l.ring[static_cast<std::size_t>((l.readPos + i) & (Loopback::ringSize - 1))]
                        .load(std::memory_order_relaxed);
            l.readPos += o.frames;
            link.send(position, block.data(), o.frames);
            position += static_cast<std::uint32_t>(o.frames);
            ++packets;
        }
        link.drainReplies();
        // A JACK period is at least 16 frames; polling every 0.25 ms keeps
        // the added delay far below one packet.
        pollfd p{link.socketFd(), POLLIN, 0};
        timespec wait{0, 250000};
        ppoll(&p, 1, &wait, nullptr);
    }
    std::printf("phone %llx sent %lld packets of %lld frames; %s\n",
                static_cast<unsigned long long>(o.id), packets, static_cast<long long>(o.frames),
                link.replySummary().c_str());
    jack_client_close(l.client);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const Options o = parse(argc, argv);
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
    if (!o.loopbackPorts.empty())
        return loopback(o);
    return stream(o);
}
