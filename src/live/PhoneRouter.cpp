#include "live/PhoneRouter.h"

#include <cstdio>
#include <netdb.h>
#include <string>

#include "base/FloatText.h"
#include "live/LiveContext.h"
#include "live/PhoneSettings.h"
#include "net/ArrivalClock.h"
#include "net/Receiver.h"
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

void printBindingLine(const Singer& singer, std::uint64_t phoneId, const std::string& host) {
    char idText[17];
    std::snprintf(idText, sizeof idText, "%llx", static_cast<unsigned long long>(phoneId));
    const ChainParams& p = singer.params;
    const std::string line =
        std::string("phone ") + idText + " \u2192 slot " + std::to_string(singer.slot) + " from " +
        host + ": volume " + shortestFloat(p.volumeDb.get()) + " dB, auto-level " +
        shortestFloat(p.level.get()) + ", filter " + (p.gateOn.get() > 0.5f ? "on" : "off") + " " +
        shortestFloat(p.gateDb.get()) + " dB, reverb " + shortestFloat(p.reverb.get());
    std::printf("%s\n", line.c_str());
}

} // namespace

PhoneRouter::PhoneRouter(LiveContext& context, Post postToMain, OnRefusal refusal)
    : ctx(context), post(std::move(postToMain)), onRefusal(std::move(refusal)) {}

int PhoneRouter::route(const StreamDatagram& datagram, double arrivalSeconds, const sockaddr* from,
                       socklen_t fromLength) {
    const std::uint64_t phoneId = datagram.header.phoneId;
    const std::int64_t nowMs = ArrivalClock::milliseconds(arrivalSeconds);
    const PhoneAddress address = PhoneAddress::of(from, fromLength);

    Singer* singer = nullptr;
    for (auto& s : ctx.singers) {
        if (s->id.load() == phoneId) {
            singer = s.get();
            break;
        }
    }
    if (singer) {
        PhoneAddress& bound = addresses[static_cast<std::size_t>(singer->slot)];
        if (!(bound == address)) {
            // The id from another address: someone else's datagram while
            // the phone is heard, the phone itself on a new network after
            // it has been silent for PhoneAddress::holdMs.
            if (bound.known && nowMs - singer->lastSeen.load() <= PhoneAddress::holdMs)
                return -1;
            const bool moved = bound.known;
            bound = address;
            if (moved) {
                const std::string host = hostText(from, fromLength);
                singer->setHost(host);
                printBindingLine(*singer, phoneId, host);
            }
        }
    } else {
        singer = bind(phoneId, nowMs, address, from, fromLength);
        if (!singer) {
            refuse(phoneId, nowMs, from, fromLength);
            return Receiver::turnedAway;
        }
    }
    singer->lastSeen.store(nowMs);
    const int lane = static_cast<int>(singer->slot);
    if (datagram.payloadBytes == 0)
        return lane;

    // The samples go to the jitter buffer in place; it stores NaN and
    // infinities as silence, and the voice chain mutes absurd magnitudes.
    singer->jb.write(datagram.header.position, datagram.samples(), datagram.sampleCount(),
                     arrivalSeconds);

    // Only the whole samples, as the jitter buffer got them: stray trailing
    // bytes would shift every later sample of the headerless file.
    // The record file's ring takes them or drops them whole; it never waits.
    if (singer->slot == 0 && ctx.recordFile)
        ctx.recordFile->append(datagram.samples(),
                               static_cast<std::size_t>(datagram.sampleCount()));
    return lane;
}

Singer* PhoneRouter::bind(std::uint64_t phoneId, std::int64_t nowMs, const PhoneAddress& address,
                          const sockaddr* from, socklen_t fromLength) {
    Singer* singer = nullptr;
    for (auto& s : ctx.singers) {
        const std::uint64_t bound = s->id.load();
        const std::uint64_t freed = ctx.freed[static_cast<std::size_t>(s->slot)].load();
        if (takesNewPhone(bound, s->lastSeen.load(), freed, nowMs)) {
            singer = s.get();
            break;
        }
    }
    if (!singer)
        return nullptr;

    const auto slot = static_cast<std::size_t>(singer->slot);
    // Before the new id: a release meant for the phone bound until now
    // does not outlive this binding.
    ctx.freed[slot].store(0);
    addresses[slot] = address;
    std::uint64_t binding = 0;
    {
        std::lock_guard<std::mutex> lock(rebinding);
        binding = bindings[slot].fetch_add(1) + 1;
    }
    singer->jb.reset();
    singer->muted.store(false);
    ChainParams& p = singer->params;
    const bool loaded = PhoneSettings::loadNow(p, phoneId);
    if (ctx.run.gainDb)
        p.volumeDb.set(*ctx.run.gainDb);
    if (post)
        post([singer] { singer->applyReverb(); }, std::chrono::milliseconds(0));
    singer->id.store(phoneId);
    const std::string host = hostText(from, fromLength);
    singer->setHost(host);
    printBindingLine(*singer, phoneId, host);
    // The store has not read the database yet (another process holds it)
    // or its copy was in use: the singer plays with what its cells hold
    // until the main thread can read the saved values.
    if (!loaded && post) {
        const std::int64_t s = singer->slot;
        post([this, s, phoneId, binding] { applySavedSettings(s, phoneId, binding); },
             std::chrono::milliseconds(0));
    }
    return singer;
}

void PhoneRouter::release(LiveContext& ctx, std::int64_t slot, std::uint64_t phoneId) {
    if (slot < 0 || slot >= static_cast<std::int64_t>(ctx.singers.size()) || phoneId == 0)
        return;
    const auto s = static_cast<std::size_t>(slot);
    // A binding of another phone that comes in between clears the mark (or
    // finds it naming a phone it does not hold), so it never frees that one.
    if (ctx.singers[s]->id.load() == phoneId)
        ctx.freed[s].store(phoneId);
}

void PhoneRouter::refuse(std::uint64_t phoneId, std::int64_t nowMs, const sockaddr* from,
                         socklen_t fromLength) {
    bool& reported = refused.note(phoneId);
    if (reported)
        return;
    if (refused.distinct() > refusalsNamed) {
        // A flood of phones: no more lines of their own, one a minute
        // instead, counting them.
        reported = true;
        if (unnamedRefusals.fetch_add(1) == 0 && post)
            post([this] { printRefusalSummary(); }, refusalSummaryInterval);
        return;
    }
    // At most one line a second; a phone refused meanwhile gets its line at
    // a later datagram.
    if (refusedBefore && nowMs - lastRefusalMs < refusalIntervalMs)
        return;
    reported = true;
    lastRefusalMs = nowMs;
    refusedBefore = true;
    char idText[17];
    std::snprintf(idText, sizeof idText, "%llx", static_cast<unsigned long long>(phoneId));
    const std::string host = hostText(from, fromLength);
    std::printf("no free singer for phone %s from %s\n", idText, host.c_str());
    if (onRefusal)
        onRefusal(Refusal{phoneId, host, nowMs});
}

void PhoneRouter::printRefusalSummary() {
    const std::int64_t phones = unnamedRefusals.exchange(0);
    if (phones > 0)
        std::printf("no free singer for %lld more phones\n", static_cast<long long>(phones));
}

void PhoneRouter::applySavedSettings(std::int64_t slot, std::uint64_t phoneId,
                                     std::uint64_t binding) {
    Singer& singer = *ctx.singers[static_cast<std::size_t>(slot)];
    const auto current = [&] {
        return bindings[static_cast<std::size_t>(slot)].load() == binding &&
               singer.id.load() == phoneId;
    };
    if (!current())
        return; // bound to another phone meanwhile
    // The values are read beside the singer's and written to it only under
    // the check, so a binding that comes in between keeps its own.
    ChainParams saved;
    for (const ChainParams::Cell& cell : ChainParams::cells)
        (saved.*cell.param).set((singer.params.*cell.param).get());
    if (!PhoneSettings::loadNow(saved, phoneId)) {
        post([this, slot, phoneId, binding] { applySavedSettings(slot, phoneId, binding); },
             settingsRetry);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(rebinding);
        if (!current())
            return;
        for (const ChainParams::Cell& cell : ChainParams::cells)
            (singer.params.*cell.param).set((saved.*cell.param).get());
        if (ctx.run.gainDb)
            singer.params.volumeDb.set(*ctx.run.gainDb);
    }
    singer.applyReverb();
    // The binding line again, now with the saved values.
    printBindingLine(singer, phoneId, singer.host());
}
