#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "live/LiveContext.h"

// The guests' pages as the main thread keeps them. For each browser peer
// whose datagrams a singer took (as the receiver thread told the web
// thread), what its page is told about that singer: its number, its colour
// (that of its overlay card), its nickname, whether it is muted and its
// echo (the reverb send); and the guest's wishes, applied to that singer
// only: the one the receiver bound to the peer, and only while it is still
// bound to the peer's phone id from the peer's address. What the page says
// names no singer: it cannot reach another. Main thread only.
class GuestSingers {
  public:
    // `text` onto the data channel of peer `token` (it may be gone).
    using Tell = std::function<void(std::uint64_t token, const std::string& text)>;

    GuestSingers(LiveContext& ctx, Tell tell);

    // The singer in `slot` takes the datagrams of peer `token`, whose phone
    // is `phoneId` at `host` (the numeric host, as the singer's binding
    // has it); slot -1: none does any more (the phone was turned away, or
    // the peer closed). The page is told.
    void bound(std::uint64_t token, std::uint64_t phoneId, int slot, const std::string& host);
    // The guest's "Mute me" (on) or its undoing: Singer::muted, not saved.
    void mute(std::uint64_t token, bool on);
    // The guest's "Echo", 0 to 100 %: the singer's reverb, saved and applied
    // as the control window does it.
    void echo(std::uint64_t token, float percent);
    // Tells each page what changed in its singer since it was last told (a
    // nickname, a change made in the control window, a new binding's mute).
    void refresh();

    // What a page is told, as JSON: {"singer":N,"colour":"#rrggbb",
    // "name":"...","muted":false,"echo":20} with N the slot + 1 (the name
    // empty without a nickname), or {"singer":0} without a singer (null).
    static std::string state(const Singer* singer, const std::string& name);

  private:
    struct Guest {
        std::uint64_t phoneId = 0;
        int slot = -1;
        std::string host;
        std::string told; // the last state sent
    };

    // The guest's singer, null unless it is still bound to the guest's
    // phone id from the guest's address.
    Singer* singerOf(const Guest& guest) const;
    // Sends the guest its singer's state, if it changed since the last.
    void tellState(std::uint64_t token, Guest& guest);

    LiveContext& ctx;
    const Tell tell;
    std::map<std::uint64_t, Guest> guests; // by peer token
};
