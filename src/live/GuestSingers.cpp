/*
 * Keeps one record per browser peer, made by a binding with a slot and erased by one with a
 * negative slot. A record holds a slot number, phone id and host rather than a singer pointer, and
 * singerOf checks them against the live singer at each use. Mute, echo and refresh all end in
 * tellState, which rebuilds the JSON and sends it only when it differs from the last text.
 */
#include "live/GuestSingers.h"

#include <cmath>
#include <cstdio>

#include "base/SingerColours.h"
#include "live/PhoneSettings.h"
#include "settings/Settings.h"

namespace {

// `text` as a JSON string, quotes included.
std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

} // namespace

GuestSingers::GuestSingers(LiveContext& context, Tell tellPage)
    : ctx(context), tell(std::move(tellPage)) {}

std::string GuestSingers::state(const Singer* singer, const std::string& name) {
    if (!singer)
        return "{\"singer\":0}";
    const auto slot = static_cast<std::size_t>(singer->slot);
    const float reverb = singer->params.reverb.get();
    // lround has no defined result for NaN or infinity, so those read as 0; the rest is clamped,
    // then rounded: 19.6 gives 20, 130 gives 100.
    const long echo =
        std::isfinite(reverb) ? std::lround(std::fmin(std::fmax(reverb, 0.0f), 100.0f)) : 0;
    return "{\"singer\":" + std::to_string(slot + 1) + ",\"colour\":\"" + singerColourHex(slot) +
           "\",\"name\":" + jsonString(name) +
           ",\"muted\":" + (singer->muted.load() ? "true" : "false") +
           ",\"echo\":" + std::to_string(echo) + "}";
}

Singer* GuestSingers::singerOf(const Guest& guest) const {
    if (guest.slot < 0 || static_cast<std::size_t>(guest.slot) >= ctx.singers.size())
        return nullptr;
    Singer* s = ctx.singers[static_cast<std::size_t>(guest.slot)].get();
    // Phone id 0 matches no singer, even one whose own id is 0.
    if (!s || guest.phoneId == 0 || s->id.load() != guest.phoneId || s->host() != guest.host)
        return nullptr;
    return s;
}

void GuestSingers::tellState(std::uint64_t token, Guest& guest) {
    const Singer* singer = singerOf(guest);
    const std::string text =
        state(singer, singer ? Settings::nickname(guest.phoneId).value_or("") : std::string());
    if (text == guest.told)
        return;
    guest.told = text;
    if (tell)
        tell(token, text);
}

void GuestSingers::bound(std::uint64_t token, std::uint64_t phoneId, int slot,
                         const std::string& host) {
    if (slot < 0) {
        if (auto i = guests.find(token); i != guests.end()) {
            // Sent without comparing to the last text, and before the record goes; a token without
            // a record gets nothing.
            if (tell)
                tell(token, state(nullptr, {}));
            guests.erase(i);
        }
        return;
    }
    Guest& guest = guests[token];
    guest.phoneId = phoneId;
    guest.slot = slot;
    guest.host = host;
    // A rebinding reuses the record, so clearing the last text forces a send even if the state
    // reads the same.
    guest.told.clear();
    tellState(token, guest);
}

void GuestSingers::mute(std::uint64_t token, bool on) {
    auto i = guests.find(token);
    if (i == guests.end())
        return;
    if (Singer* s = singerOf(i->second))
        s->muted.store(on);
    tellState(token, i->second);
}

void GuestSingers::echo(std::uint64_t token, float percent) {
    auto i = guests.find(token);
    // Negating the range test refuses NaN too, which fails both comparisons.
    if (i == guests.end() || !(percent >= 0.0f && percent <= 100.0f))
        return;
    if (Singer* s = singerOf(i->second)) {
        PhoneSettings::save(s->params, i->second.phoneId, &ChainParams::reverb, percent);
        s->applyReverb();
    }
    tellState(token, i->second);
}

void GuestSingers::refresh() {
    for (auto& [token, guest] : guests)
        tellState(token, guest);
}
