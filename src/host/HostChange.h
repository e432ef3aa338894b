#pragma once

#include <cstdint>
#include <string>

// One change that the host page asks for, as its form body says it:
// "what=volume&slot=2&phone=1f2e&value=3.5" (percent-encoded as a form is).
// Singers' changes name the slot and the phone the page showed there, so
// that a change never lands on a phone bound to the slot since.
struct HostChange {
    enum class What {
        volume,   // dB, -12..36
        level,    // auto-level, 0..1
        gateOn,   // switch
        gate,     // noise filter threshold, dB, -80..-20
        reverb,   // percent, 0..100
        lowCut,   // switch
        stopHowl, // switch
        name,     // `text`: the nickname
        mute,     // switch
        free,     // the singer freed
        overlay,  // switch, no singer
        joinCode, // switch: the join code on the TV, no singer
        record,   // switch: start or stop the session recording, no singer
    };
    What what = What::volume;
    std::int64_t slot = -1;
    std::uint64_t phone = 0;
    float value = 0.0f; // within the control's range; switches 0 or 1
    std::string text;

    // The change in `body`, or why not (one sentence) in `error`.
    static bool parse(const std::string& body, HostChange& change, std::string& error);
    // Whether the change is one singer's.
    bool singers() const {
        return what != What::overlay && what != What::joinCode && what != What::record;
    }
};
