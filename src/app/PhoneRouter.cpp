#include "app/PhoneRouter.h"

#include <cstdio>
#include <netdb.h>
#include <string>

#include "app/FloatText.h"
#include "app/LiveContext.h"
#include "app/PhoneSettings.h"
#include "net/ArrivalClock.h"
#include "net/StreamDatagram.h"

namespace {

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

} // namespace

PhoneRouter::PhoneRouter(LiveContext& context, std::function<void(Singer&)> post)
    : ctx(context), postReverb(std::move(post)) {}

bool PhoneRouter::route(const StreamDatagram& datagram, double arrivalSeconds, const sockaddr* from,
                        socklen_t fromLength) {
    const std::uint64_t phoneId = datagram.header.phoneId;
    const std::int64_t nowMs = ArrivalClock::milliseconds(arrivalSeconds);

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
    if (datagram.payloadBytes == 0)
        return true;

    // The samples go to the jitter buffer in place; it stores NaN and
    // infinities as silence, and the voice chain mutes absurd magnitudes.
    singer->jb.write(datagram.header.position, datagram.samples(), datagram.sampleCount(),
                     arrivalSeconds);

    // Only the whole samples, as the jitter buffer got them: stray trailing
    // bytes would shift every later sample of the headerless file.
    if (singer->slot == 0 && ctx.recordFile)
        std::fwrite(datagram.payload, 4, static_cast<std::size_t>(datagram.sampleCount()),
                    ctx.recordFile);
    return true;
}

Singer* PhoneRouter::bind(std::uint64_t phoneId, std::int64_t nowMs, const sockaddr* from,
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
    ChainParams& p = singer->params;
    PhoneSettings::load(p, phoneId);
    if (ctx.run.gainDb)
        p.volumeDb.set(*ctx.run.gainDb);
    if (postReverb)
        postReverb(*singer);
    singer->id.store(phoneId);
    const std::string host = hostText(from, fromLength);
    singer->setHost(host);

    char idText[17];
    std::snprintf(idText, sizeof idText, "%llx", static_cast<unsigned long long>(phoneId));
    const std::string line =
        std::string("phone ") + idText + " \u2192 slot " + std::to_string(singer->slot) + " from " +
        host + ": volume " + shortestFloat(p.volumeDb.get()) + " dB, auto-level " +
        shortestFloat(p.level.get()) + ", filter " + (p.gateOn.get() > 0.5f ? "on" : "off") + " " +
        shortestFloat(p.gateDb.get()) + " dB, reverb " + shortestFloat(p.reverb.get());
    std::printf("%s\n", line.c_str());
    return singer;
}
