#include "net/Receiver.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <unistd.h>

#include "app/FloatText.h"
#include "app/LiveContext.h"
#include "settings/Settings.h"

static_assert(std::endian::native == std::endian::little,
              "the stream's samples are little-endian floats, passed in place");

namespace {

std::uint32_t bigEndian32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

std::uint64_t bigEndian64(const unsigned char* p) {
    return (std::uint64_t{bigEndian32(p)} << 32) | bigEndian32(p + 4);
}

// The zero-terminated text as UTF-8: every ill-formed sequence (its
// longest valid beginning, or one stray byte) becomes one U+FFFD.
std::string validUtf8(const char* text) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != 0) {
        const unsigned char lead = *p;
        int length = 0;                        // 0: not a lead byte
        unsigned char low = 0x80, high = 0xBF; // range of the second byte
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
            high = lead == 0xED ? 0x9F : 0xBF; // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF; // nothing above U+10FFFF
        }
        int valid = 1;
        while (valid < length) {
            const unsigned char c = p[valid]; // the terminating zero stops it
            if (c < (valid == 1 ? low : 0x80) || c > (valid == 1 ? high : 0xBF))
                break;
            ++valid;
        }
        if (length != 0 && valid == length)
            out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length));
        else
            out += "\uFFFD";
        p += valid;
    }
    return out;
}

// Numeric host text of a source address. It is ASCII except for the scope of
// a link-local IPv6 address, which is an interface name and may hold any
// bytes. A failure leaves it empty.
std::string hostText(const sockaddr* from, socklen_t fromLength) {
    char host[1025] = {};
    getnameinfo(from, fromLength, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
    return validUtf8(host);
}

void setIntOption(int fd, int level, int name, int value) {
    setsockopt(fd, level, name, &value, sizeof value);
}

// The receiver only hands packets to the jitter buffers; it runs below
// JACK's real-time threads (priority 10 by default) so that audio always
// preempts it. Without the right to real-time scheduling it keeps the
// default policy.
void raiseThreadPriority() {
    sched_param param{};
    param.sched_priority = 5;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

} // namespace

double arrivalClockSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    const std::uint64_t ns = static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull +
                             static_cast<std::uint64_t>(ts.tv_nsec);
    return static_cast<double>(ns) / 1e9;
}

Receiver::Receiver(LiveContext& context, std::function<void(Singer&)> post)
    : ctx(context), postReverb(std::move(post)) {}

bool Receiver::handle(const unsigned char* data, long length, double arrivalSeconds,
                      const sockaddr* from, socklen_t fromLength) {
    if (length < headerSize)
        return false;
    const std::uint32_t streamRate = bigEndian32(data + 4);
    if (static_cast<double>(streamRate) != ctx.run.sampleRate) {
        if (!rateWarned) {
            std::printf("ignoring stream at %u Hz (need %lld)\n", streamRate,
                        static_cast<long long>(ctx.run.sampleRate));
            rateWarned = true;
        }
        return false;
    }
    const std::uint64_t phoneId = bigEndian64(data + 8);
    if (phoneId == 0)
        return false;
    const std::int64_t nowMs = Singer::nowMs();

    Singer* singer = nullptr;
    for (auto& s : ctx.singers) {
        if (s->id.load() == phoneId) {
            singer = s.get();
            break;
        }
    }
    if (!singer) {
        singer = bind(phoneId, nowMs, from, fromLength);
        if (!singer)
            return false;
    }
    singer->lastSeen.store(nowMs);
    if (length == headerSize)
        return false;

    const std::uint32_t position = bigEndian32(data);
    const std::int64_t count = (length - headerSize) / 4;
    // The samples go to the jitter buffer in place; the voice chain
    // silences whatever is not audio (NaN, infinities, absurd magnitudes).
    const auto* samples = reinterpret_cast<const float*>(data + headerSize);
    singer->jb.write(position, samples, count, arrivalSeconds);

    if (singer->slot == 0 && ctx.recordFile)
        std::fwrite(data + headerSize, 1, static_cast<std::size_t>(length - headerSize),
                    ctx.recordFile);

    if (ctx.run.lowLatencyWifi && arrivalSeconds - lastReply >= replyInterval) {
        lastReply = arrivalSeconds;
        return true;
    }
    return false;
}

Singer* Receiver::bind(std::uint64_t phoneId, std::int64_t nowMs, const sockaddr* from,
                       socklen_t fromLength) {
    Singer* singer = nullptr;
    for (auto& s : ctx.singers) {
        if (s->id.load() == 0 || nowMs - s->lastSeen.load() > staleMs) {
            singer = s.get();
            break;
        }
    }
    if (!singer)
        return nullptr;

    singer->jb.reset();
    Settings::load(singer->params, phoneId);
    if (ctx.run.gainDb)
        singer->params.volumeDb.set(*ctx.run.gainDb);
    if (postReverb)
        postReverb(*singer);
    singer->id.store(phoneId);
    const std::string host = hostText(from, fromLength);
    singer->setHost(host);

    char idText[17];
    std::snprintf(idText, sizeof idText, "%llx", static_cast<unsigned long long>(phoneId));
    const ChainParams& p = singer->params;
    const std::string line =
        std::string("phone ") + idText + " \u2192 slot " + std::to_string(singer->slot) + " from " +
        host + ": volume " + shortestFloat(p.volumeDb.get()) + " dB, auto-level " +
        shortestFloat(p.level.get()) + ", filter " + (p.gateOn.get() > 0.5f ? "on" : "off") + " " +
        shortestFloat(p.gateDb.get()) + " dB, reverb " + shortestFloat(p.reverb.get());
    std::printf("%s\n", line.c_str());
    return singer;
}

void receiverLoop(LiveContext& ctx, std::function<void(Singer&)> postReverb) {
    raiseThreadPriority();

    const int fd = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    setIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
    setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    if (ctx.run.lowLatencyWifi) {
        // Interactive voice: DSCP EF in the traffic class of IPv6 packets and
        // the TOS byte of IPv4 ones, and the voice priority for the local
        // queueing discipline and Wi-Fi access category.
        setIntOption(fd, IPPROTO_IPV6, IPV6_TCLASS, 0xB8);
        setIntOption(fd, IPPROTO_IP, IP_TOS, 0xB8);
        setIntOption(fd, SOL_SOCKET, SO_PRIORITY, 6);
    }

    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(ctx.run.port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::printf("bind :%u failed: %s\n", static_cast<unsigned>(ctx.run.port),
                    std::strerror(errno));
        // End the process from here without running the other threads'
        // static destructors under their feet.
        std::fflush(nullptr);
        _exit(1);
    }

    // Floats, so that the samples after the 16-byte header are aligned.
    auto buffer = std::make_unique<float[]>(Receiver::bufferSize / sizeof(float));
    auto* bytes = reinterpret_cast<unsigned char*>(buffer.get());
    Receiver receiver(ctx, std::move(postReverb));
    sockaddr_storage source{};
    for (;;) {
        socklen_t sourceLength = 128;
        const ssize_t length = recvfrom(fd, bytes, Receiver::bufferSize, 0,
                                        reinterpret_cast<sockaddr*>(&source), &sourceLength);
        const double arrival = arrivalClockSeconds();
        if (receiver.handle(bytes, static_cast<long>(length), arrival,
                            reinterpret_cast<const sockaddr*>(&source), sourceLength))
            sendto(fd, bytes, 4, 0, reinterpret_cast<const sockaddr*>(&source), sourceLength);
    }
}
