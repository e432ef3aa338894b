#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class DatagramInbox;
struct GuestWish;
class WebRoutes;

// The page for phones without the app and its WebRTC peers: an HTTPS server
// (libsoup) that serves the page, its scripts and the signalling path,
// admits the browsers' offers and keeps the list of their peers (WebPeer:
// one webrtcbin per browser phone, whose Opus track or data channel carries
// the app's stream datagrams). Everything runs on a GLib main loop of the
// server's own thread (and GStreamer's streaming threads); the datagrams
// reach the receiver thread through the inbox, the replies come back
// through it, with the slot of the singer that took each peer's datagrams,
// which the server hands on (with the guest page's wishes) to whoever
// keeps the guests (the main thread's GuestSingers).
class WebServer {
  public:
    // A guest's page as the server knows it: its peer, the phone id of its
    // offer, the browser's numeric host and the slot of the singer that
    // takes its datagrams (-1: none).
    struct Guest {
        std::uint64_t token = 0;
        std::uint64_t phoneId = 0;
        std::string host;
        int singer = -1;
    };

    struct Setup {
        std::uint16_t port = 50506;
        std::string certificateDir;     // web.crt and web.key; empty: in memory only
        DatagramInbox* inbox = nullptr; // where the data channels' datagrams go
        // Web thread: the nickname a page sent for phone `id`, once the
        // receiver has taken its peer's datagrams for that id (so from the
        // address it signalled from). Must not wait for another thread
        // (post it).
        std::function<void(std::uint64_t id, std::string name)> nickname;
        // Web thread: the singer that takes a guest peer's datagrams, as the
        // receiver thread told it, whenever that changes; singer -1 when
        // none does any more (the phone turned away, or the peer closed).
        // Must not wait for another thread (post it).
        std::function<void(const Guest& guest)> guestSinger;
        // Web thread: a wish of a guest page whose datagrams a singer takes,
        // checked here for its form only and limited to
        // WebPeer::wishesPerSecond; whoever applies it must check that
        // guest.singer is still bound to guest.phoneId from guest.host. Must
        // not wait for another thread (post it).
        std::function<void(const Guest& guest, const GuestWish& wish)> guestWish;
        std::size_t maxPeers = 12;
        std::chrono::milliseconds openWithin{
            10000}; // a peer whose channel is not open by then goes
        std::size_t maxOfferBytes = 64 * 1024;
        // A peer with an open channel from which nothing of its own has come
        // for this long goes (a closed tab, a vanished phone).
        std::chrono::milliseconds silentWithin{10000};
        // Paths served by another part of the program (the host page), or
        // nullptr; it outlives the server.
        WebRoutes* routes = nullptr;
    };

    WebServer();
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Main thread, once: the certificate (made or kept), the listening
    // socket and the thread. Returns an empty text when the page is served,
    // else why not (one line's worth). `certificateNote` tells when the
    // certificate could not be kept on disk.
    std::string start(const Setup& setup, std::string& certificateNote);
    // Any thread, after a successful start: `text` onto the data channel of
    // the guest peer `token`, if it is still there.
    void tellGuest(std::uint64_t token, std::string text);
    // The page's address, "https://HOST:PORT/" (valid after start).
    const std::string& address() const { return pageAddress; }
    // Any thread: runs `task` on the web thread, soon (dropped when the
    // server is not running). Never waits.
    void post(std::function<void()> task);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl;
    std::string pageAddress;
};
