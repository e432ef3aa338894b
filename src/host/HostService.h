#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "host/HostChange.h"
#include "host/HostGate.h"
#include "web/WebRoutes.h"

struct LiveContext;

// The host page on the page's HTTPS server: the page itself (/host, and
// its script), the live state as an event stream (/host/events) and the
// changes (/host/change). The key is read from the X-Host-Key header of
// every request but the page's own (HostGate: 403, 429); at most maxPages
// event streams are open at once (503 beyond). A change is checked on the
// web thread and applied on the main thread, as the control window makes
// it (and saved as it saves it); the main thread's tick, 15 times a
// second, sends every open page the whole state. Thread rules per method.
class HostService final : public WebRoutes {
  public:
    static constexpr std::size_t maxPages = 4;
    static constexpr int ticksPerSecond = 15;

    // What the program does for changes the live run alone cannot make:
    // main thread, each of them.
    struct Hooks {
        // Saves the nickname (and shows it in the control window).
        std::function<void(std::uint64_t id, const std::string& name)> rename;
        std::function<bool()> overlayOn;
        std::function<void(bool on)> setOverlayOn;
        // The join code on the TV (the control window's switch).
        std::function<bool()> joinCodeOn;
        std::function<void(bool on)> setJoinCodeOn;
        // Starts a session recording, as the Record button does.
        std::function<void()> startRecording;
    };
    // Hands a task to another thread's loop; never waits.
    using Post = std::function<void(std::function<void()> task)>;

    // Main thread, before the web server starts.
    HostService(LiveContext& ctx, std::string key, Hooks hooks, Post toMain, Post toWeb);

    // WebRoutes: web thread.
    bool owns(const char* path) const override;
    Answer answer(const Request& request, Streams& streams) override;
    void ended(std::uint64_t token) override;

    // Main thread: the key, and a new one, which ends the old one's access
    // at once (its pages' streams are closed, its requests refused).
    const std::string& key() const { return key_; }
    void setKey(std::string key);
    // Main thread, ticksPerSecond times a second: the state to every open
    // page (nothing is made while none is open).
    void tick();
    // Main thread: the state as the pages get it (JSON).
    std::string state() const;
    // Main thread: one change, as the control window makes it.
    void apply(const HostChange& change);

  private:
    // Web thread.
    Answer events(const Request& request, Streams& streams);
    void broadcast(const std::string& event);

    LiveContext& ctx;
    const Hooks hooks;
    const Post toMain, toWeb;
    std::string key_; // main thread

    HostGate gate;                                // web thread
    std::map<std::uint64_t, std::uint64_t> pages; // web thread: stream token, key generation
    Streams* streams_ = nullptr;                  // web thread
    std::atomic<std::size_t> openPages{0};        // web → main
};
