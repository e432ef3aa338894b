/*
 * Serves the host page, takes the changes it posts and streams the singers' state back to it. A
 * change goes from answer() through the gate and HostChange::parse(), then by toMain to apply().
 * State goes the other way: tick() builds the text with state() and hands it by toWeb to
 * broadcast(). gate, pages and streams_ are used in handling requests and in what toWeb runs,
 * while openPages is the count that tick() reads from outside. The posted functions hold this, so
 * the service has to outlive them.
 */
#include "host/HostService.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "audio/Singer.h"
#include "base/FloatText.h"
#include "host/HostPage.h"
#include "live/LiveContext.h"
#include "live/PhoneRouter.h"
#include "live/PhoneSettings.h"
#include "recording/SessionRecorder.h"
#include "settings/Settings.h"

namespace {

// The page's script sends its key under this name. Changed here alone, every request would count
// as one without a key and earn its address a strike.
const char* const keyHeader = "X-Host-Key";
// A singer heard within this long shows, as in the control window.
constexpr std::int64_t shownMs = 2999;
// The level: the loudest waveform point of the last 70 ms.
constexpr std::int64_t levelPoints = 7;

// The gate's clock. It never goes back, so setting the system's time neither shortens nor
// stretches a block. Only differences between its values mean anything.
std::int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A JSON string of UTF-8 text.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        // char may be signed: without the cast, a UTF-8 byte such as 0xC3 would be negative, pass
        // for a control character and be escaped wrongly.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", u);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// JSON has no notation for infinity or NaN, and one such value would make the page drop the whole
// state as a broken event.
std::string number(float v) {
    return std::isfinite(v) ? shortestFloat(v) : "0";
}

// Lower-case hex without leading zeros, at most 16 digits and the closing zero.
// HostChange::parse() reads the same form back, so an id comes home unchanged.
std::string hex(std::uint64_t id) {
    char text[17];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(id));
    return text;
}

// The control window's status line under a phone's name.
std::string bufferLine(const LinkStat& link) {
    // The page's script looks for "dropouts 0/" in this line and colours it as bad when that is
    // absent, so the wording here and the test there have to change together.
    char text[400];
    std::snprintf(text, sizeof text,
                  "Wi-Fi buffer %.0f ms \u00b7 dropouts %lld/s \u00b7 concealed %lld/s",
                  link.bufferMs, static_cast<long long>(link.dropouts),
                  static_cast<long long>(link.concealed));
    return text;
}

WebRoutes::Answer plain(unsigned status, const std::string& sentence) {
    WebRoutes::Answer a;
    a.status = status;
    a.body = sentence;
    return a;
}

// The chain parameter a change sets, as a pointer to member, so that apply() can treat all seven
// alike. nullptr for the kinds that set none, such as mute or record.
Param ChainParams::*cellOf(HostChange::What what) {
    using W = HostChange::What;
    switch (what) {
    case W::volume:
        return &ChainParams::volumeDb;
    case W::level:
        return &ChainParams::level;
    case W::gateOn:
        return &ChainParams::gateOn;
    case W::gate:
        return &ChainParams::gateDb;
    case W::reverb:
        return &ChainParams::reverb;
    case W::lowCut:
        return &ChainParams::lowCut;
    case W::stopHowl:
        return &ChainParams::stopHowl;
    default:
        return nullptr;
    }
}

} // namespace

// key is copied into key_ before it is moved into gate. Members are initialised in the order of
// their declaration, so key_ has to be declared ahead of gate.
HostService::HostService(LiveContext& context, std::string key, Hooks given, Post main, Post web)
    : ctx(context), hooks(std::move(given)), toMain(std::move(main)), toWeb(std::move(web)),
      key_(key), gate(std::move(key)) {}

// Takes "/host", "/host.js" and whatever lies under "/host/", but not a path that merely starts
// alike, such as "/hosts". Unknown paths under "/host/" are then answered 404 by answer().
bool HostService::owns(const char* path) const {
    return std::strcmp(path, "/host") == 0 || std::strncmp(path, "/host/", 6) == 0 ||
           std::strcmp(path, "/host.js") == 0;
}

WebRoutes::Answer HostService::answer(const Request& request, Streams& streams) {
    // Remembered for broadcast() and setKey(), which run outside a request. Pages are added only
    // from within this method, so streams_ is set whenever pages has an entry.
    streams_ = &streams;
    const bool get = request.method == "GET" || request.method == "HEAD";
    // The page and its script hold no secret: the key is in the link's
    // fragment, which the browser keeps to itself.
    if (request.path == "/host" || request.path == "/host.js") {
        if (!get || !request.body.empty())
            return plain(404, "Not found.");
        Answer a;
        a.status = 200;
        const bool page = request.path == "/host";
        a.contentType = page ? "text/html; charset=utf-8" : "text/javascript; charset=utf-8";
        a.body = page ? HostPage::document : HostPage::script;
        return a;
    }
    const bool eventsPath = request.path == "/host/events";
    const bool changePath = request.path == "/host/change";
    // Ahead of the gate, so that a wrong path or method costs the address no strike.
    if (!(eventsPath && request.method == "GET") && !(changePath && request.method == "POST"))
        return plain(404, "Not found.");

    switch (gate.check(request.host, request.header(keyHeader), steadyMs())) {
    case HostGate::Verdict::tooMany:
        return plain(429, "Too many wrong keys from this address; try again in a minute.");
    case HostGate::Verdict::forbidden:
        return plain(403, "This host link is not valid (a new one may have been made).");
    case HostGate::Verdict::allowed:
        break;
    }
    if (eventsPath)
        return events(request, streams);

    HostChange change;
    std::string error;
    if (!HostChange::parse(request.body, change, error))
        return plain(400, error);
    // The change is only queued here, and 200 says that it was understood. apply() may still drop
    // it, for instance when another phone has the slot by then. It is captured by value because
    // this call may be over before it runs.
    toMain([this, change] { apply(change); });
    return plain(200, "Done.");
}

WebRoutes::Answer HostService::events(const Request& request, Streams&) {
    // Tested after the gate, so requests without the key take up none of the places, and before
    // the page is added, so that no more than maxPages are listed.
    if (pages.size() >= maxPages)
        return plain(503, "Four host pages are open already; close one and try again.");
    // The generation tells setKey() later under which key the stream was opened.
    pages[request.token] = gate.generation();
    openPages.store(pages.size());
    Answer a;
    a.status = 200;
    a.contentType = "text/event-stream";
    // A line starting with ':' is a comment in an event stream. The page's script skips it, as it
    // does not start with "data: ".
    a.body = ": open\n\n";
    a.stream = true;
    return a;
}

// Forgets a stream that has closed. Once the count is back at 0, tick() stops building states. A
// token that is not listed does no harm.
void HostService::ended(std::uint64_t token) {
    pages.erase(token);
    openPages.store(pages.size());
}

void HostService::broadcast(const std::string& event) {
    // The slow pages are gathered first and ended after the loop, so that the map is not changed
    // while it is being walked, should ending a stream lead to ended().
    std::vector<std::uint64_t> slow;
    for (const auto& [token, generation] : pages)
        if (!streams_->send(token, event))
            slow.push_back(token);
    // A page that takes nothing for a while (a phone put away) goes; it
    // opens its stream again when it comes back.
    for (std::uint64_t token : slow)
        streams_->end(token);
}

// Replaces the key and ends the streams opened under an earlier one. key_ changes at once, the
// gate only when the posted function runs; until then requests are still judged by the old key.
void HostService::setKey(std::string key) {
    key_ = key;
    toWeb([this, key = std::move(key)]() mutable {
        gate.setKey(std::move(key));
        std::vector<std::uint64_t> old;
        // Compared after gate.setKey() has raised the generation: a page listed under 1 no longer
        // matches 2. One that got in with the old key just before this function ran is therefore
        // ended as well.
        for (const auto& [token, generation] : pages)
            if (generation != gate.generation())
                old.push_back(token);
        for (std::uint64_t token : old)
            if (streams_)
                streams_->end(token);
    });
}

// Without an open page no state is built. Otherwise the text is made here, in the caller's thread,
// when the lambda is created, so the web side gets a finished string and touches neither singers
// nor recorder.
void HostService::tick() {
    if (openPages.load() == 0)
        return;
    toWeb([this, event = "data: " + state() + "\n\n"] { broadcast(event); });
}

// The whole state as one JSON object on one line, made afresh each time, so a page that missed an
// event is right again with the next. Singers without a phone, or not heard lately, are left out.
std::string HostService::state() const {
    const std::int64_t now = Singer::nowMs();
    std::string out = "{\"singers\":[";
    bool first = true;
    for (const auto& s : ctx.singers) {
        // Read once, so that the name, the phone and the freed mark below all speak of the same id
        // even if the slot is bound anew meanwhile.
        const std::uint64_t id = s->id.load();
        if (id == 0 || now - s->lastSeen.load() > shownMs)
            continue;
        const auto slot = static_cast<std::size_t>(s->slot);
        const std::vector<float> wave = s->waveform(levelPoints);
        float peak = 0.0f;
        for (float v : wave)
            peak = std::max(peak, std::isfinite(v) ? v : 0.0f);
        // The floor of 0.00001 keeps log10 away from zero, whose result would be minus infinity:
        // silence gives -100 dB. A peak of 0.5 gives about -6.02, sent below as -6.
        const float db = 20.0f * std::log10(std::max(peak, 0.00001f));
        const auto name = Settings::nickname(id);
        const ChainParams& p = s->params;
        out += first ? "" : ",";
        first = false;
        // The phone goes out as a hex string because a JavaScript number is exact only up to 2^53
        // and would garble a larger id. Without a nickname, slot 2 is called "Phone 3".
        out += "{\"slot\":" + std::to_string(s->slot) + ",\"phone\":\"" + hex(id) +
               "\",\"name\":" + quoted(name ? *name : "Phone " + std::to_string(s->slot + 1)) +
               ",\"db\":" + number(std::round(db * 10.0f) / 10.0f) +
               ",\"buffer\":" + quoted(bufferLine(ctx.linkStats[slot])) +
               ",\"volume\":" + number(p.volumeDb.get()) + ",\"level\":" + number(p.level.get()) +
               ",\"gateOn\":" + (p.gateOn.get() > 0.5f ? "true" : "false") +
               ",\"gate\":" + number(p.gateDb.get()) + ",\"reverb\":" + number(p.reverb.get()) +
               ",\"lowCut\":" + (p.lowCut.get() > 0.5f ? "true" : "false") +
               ",\"stopHowl\":" + (p.stopHowl.get() > 0.5f ? "true" : "false") +
               ",\"muted\":" + (s->muted.load() ? "true" : "false") +
               ",\"freed\":" + (ctx.freed[slot].load() == id ? "true" : "false") + "}";
    }
    out += "],\"overlay\":";
    // An absent hook counts as switched off.
    out += hooks.overlayOn && hooks.overlayOn() ? "true" : "false";
    out += ",\"joinCode\":";
    out += hooks.joinCodeOn && hooks.joinCodeOn() ? "true" : "false";
    out += ",\"recording\":";
    // With null the page hides its record button.
    if (ctx.recorder == nullptr) {
        out += "null";
    } else {
        const SessionRecorder& r = *ctx.recorder;
        // Taken once, so that the state word and the file shown with it agree within one event.
        const SessionRecorder::State st = r.state();
        const std::string path = r.path();
        // Only the file's name is sent. For a path without '/', find_last_of gives npos, and npos
        // + 1 wraps to 0, which keeps the whole text.
        const std::string file = path.substr(path.find_last_of('/') + 1);
        out += std::string("{\"state\":\"") +
               (st == SessionRecorder::State::idle        ? "idle"
                : st == SessionRecorder::State::recording ? "recording"
                                                          : "finishing") +
               "\",\"elapsed\":" + quoted(SessionRecorder::clockText(r.seconds())) +
               ",\"file\":" + quoted(st == SessionRecorder::State::idle ? "" : file) +
               ",\"last\":" + quoted(r.lastOutcome()) + "}";
    }
    return out + "}";
}

// Carries out a parsed change, posted here through toMain. The three changes without a singer are
// dealt with first, since they have slot -1 and would fail the slot test below.
void HostService::apply(const HostChange& c) {
    using W = HostChange::What;
    if (c.what == W::overlay) {
        if (hooks.setOverlayOn)
            hooks.setOverlayOn(c.value > 0.5f);
        return;
    }
    if (c.what == W::joinCode) {
        if (hooks.setJoinCodeOn)
            hooks.setJoinCodeOn(c.value > 0.5f);
        return;
    }
    if (c.what == W::record) {
        if (ctx.recorder == nullptr)
            return;
        const SessionRecorder::State st = ctx.recorder->state();
        // Starting works only from idle and stopping only while recording, so a second tap, or one
        // from another page with an older state, does nothing. While a recording is being
        // finished, both are ignored.
        if (c.value > 0.5f && st == SessionRecorder::State::idle && hooks.startRecording)
            hooks.startRecording();
        else if (c.value <= 0.5f && st == SessionRecorder::State::recording)
            ctx.recorder->stop();
        return;
    }
    // Tested before the index is used; parse() has checked the digit against singerCount, and this
    // checks it against the singers there really are.
    if (c.slot < 0 || c.slot >= static_cast<std::int64_t>(ctx.singers.size()))
        return;
    Singer& s = *ctx.singers[static_cast<std::size_t>(c.slot)];
    // The page showed another phone here: the change was meant for it.
    if (s.id.load() != c.phone)
        return;
    switch (c.what) {
    case W::name:
        if (hooks.rename)
            hooks.rename(c.phone, c.text);
        return;
    case W::mute:
        // The mute belongs to the singer and is not saved for the phone, unlike the chain
        // parameters below.
        s.muted.store(c.value > 0.5f);
        return;
    case W::free:
        // Quiet at once, as a phone gone quiet is; the next binding (the
        // phone that takes the singer) starts unmuted.
        s.muted.store(true);
        PhoneRouter::release(ctx, c.slot, c.phone);
        // A phone bound to the slot in between keeps its own start.
        if (s.id.load() != c.phone)
            s.muted.store(false);
        return;
    default:
        break;
    }
    // The remaining kinds each set one chain parameter, already held to its range by parse(). A
    // kind without one gives nullptr and changes nothing.
    if (Param ChainParams::*cell = cellOf(c.what)) {
        PhoneSettings::save(s.params, c.phone, cell, c.value);
        // Reverb takes this further step, after save() has been given the new value; the other
        // parameters need none here.
        if (c.what == W::reverb)
            s.applyReverb();
    }
}
