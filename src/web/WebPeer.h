#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <libsoup/soup.h>

#include "net/DatagramInbox.h"
#include "net/PhoneAddress.h"
#include "web/GlibTimeout.h"
#include "web/PeerProbes.h"

// One browser phone's peer connection, on the web thread: its webrtcbin
// pipeline; the offer waiting for its answer, the answer and the
// candidates gathered for it; its timers; and its data channel once the
// browser has opened it, which carries the replies, and, as text, what the
// guest's page is told of its singer and the guest's wishes. The browser's packets
// go by the pad probes (PeerProbes) on GStreamer's threads. webrtcbin's
// signals come on its threads and go on to the web thread as tasks that
// find the peer by its token, so that a task that comes after the peer is
// closed does nothing.
class WebPeer {
  public:
    // The server that keeps the peers, as a peer sees it. Web thread.
    class Owner {
      public:
        // The peer of `token`, null once it is closed.
        virtual WebPeer* find(std::uint64_t token) = 0;
        // Closes the peer of `token`: it leaves the list and is destroyed.
        virtual void close(std::uint64_t token) = 0;
        // A text message of the peer's guest page, at most maxGuestText
        // bytes (a longer one is dropped before it comes here).
        virtual void guestSays(WebPeer& peer, const std::string& text) = 0;

      protected:
        ~Owner() = default;
    };

    struct Setup {
        Owner* owner = nullptr;
        GMainContext* context = nullptr; // the web thread's
        DatagramInbox* inbox = nullptr;  // null: the datagrams go nowhere
        std::uint64_t token = 0;         // the peer's name in the list and the inbox
        std::uint64_t phoneId = 0;
        sockaddr_storage from{}; // the browser's address, as it signalled
        socklen_t fromLength = 0;
        int opusPayload = -1;   // the offer's Opus track, -1 without one
        std::int64_t nowMs = 0; // the offer's arrival (ArrivalClock, ms)
        // The name the page sent with its offer (empty: none), kept until
        // the receiver has taken one of the peer's datagrams.
        std::string nickname;
        // A peer whose channel is open but from which nothing of its own
        // has come for this long is closed (a tab closed, a phone gone).
        std::chrono::milliseconds silentWithin{10000};
    };

    // Web thread. The peer's pipeline with its webrtcbin, not yet started;
    // null when GStreamer lacks webrtcbin.
    static std::unique_ptr<WebPeer> make(const Setup& setup);
    // Web thread. A pending offer is answered 503 (the page tries again);
    // stopping the pipeline joins its streaming threads, so no callback
    // with this peer runs after it. The datagrams of other phone ids that
    // its channel carried, if any, are counted in a line.
    ~WebPeer();
    WebPeer(const WebPeer&) = delete;
    WebPeer& operator=(const WebPeer&) = delete;

    // Web thread, once, after the peer is in its owner's list: starts the
    // pipeline and takes `offer` (freed here), paused until the answer goes
    // with its candidates. The peer closes itself unless the browser opens
    // its channel within `openWithin`.
    void start(SoupServerMessage* msg, GstSDPMessage* offer, std::chrono::milliseconds openWithin);

    // The longest text message of a guest page that is looked at.
    static constexpr std::size_t maxGuestText = 64;
    // The most wishes of a guest page taken in a second; the rest are
    // dropped.
    static constexpr int wishesPerSecond = 20;

    std::uint64_t token() const { return setup.token; }
    std::uint64_t phoneId() const { return setup.phoneId; }
    const PhoneAddress& address() const { return from; }
    // The browser's numeric host, as a singer's binding names it.
    const std::string& host() const { return hostText; }
    // Web thread: the slot of the singer that takes the peer's datagrams,
    // as the receiver thread last told it; -1 while none does.
    int singer() const { return singerSlot; }
    void setSinger(int slot) { singerSlot = slot; }
    // Web thread: whether another wish of the guest's may be taken now (at
    // most wishesPerSecond in any second).
    bool allowWish();
    // Web thread: `text` to the guest's page on the data channel; kept
    // until the channel is open when it is not yet (the last one only).
    void tell(const std::string& text);
    // Web thread: whether the peer holds its phone id against another
    // address at `nowMs`: its channel is still opening, or the browser was
    // heard within PhoneAddress::holdMs.
    bool holdsId(std::int64_t nowMs) const;
    // Web thread, once the receiver has taken one of the peer's datagrams
    // for its phone id (a reply, or the notice that a singer took it): the
    // name its offer sent, once; false when there is none (left).
    bool takeNickname(std::string& name);
    // Any thread: how the peer's lines name it ("browser phone HEX from HOST").
    const std::string& who() const { return probes.who(); }

    // Web thread, on a webrtcbin not yet started: host candidates only, over
    // UDP, with the loopback addresses (so that a browser on this computer
    // connects as well), and no UPnP port mapping, so that the ICE agent
    // sends nothing beyond the local network.
    static void localCandidatesOnly(GstElement* webrtc);

    // Any thread: what the answer asks of the browser's Opus encoder, on one
    // of its media (an audio one; others are left alone): 10 ms frames and
    // no longer (a=ptime:10, a=maxptime:10), and in the Opus payload's fmtp,
    // its other parameters kept, in-band FEC, mono and no DTX (a browser
    // that stops sending in pauses would leave the singer's buffer to run
    // dry at every new phrase).
    static void askOpus(GstSDPMedia* media);

    // Web thread: the receiver's reply onto the channel, or for a refused
    // phone the sentence that says so (at most once a second); a notice
    // that a singer took the peer's datagram has nothing to send.
    void reply(const DatagramInbox::Reply& reply);

  private:
    struct Signals; // webrtcbin's callbacks, on its threads

    // A peer as another thread names it.
    struct Ref {
        Owner* owner;
        GMainContext* context;
        std::uint64_t token;
        // Any thread: `task` on the web thread with the peer, or `gone`
        // there when the peer is closed by then.
        void post(std::function<void(WebPeer&)> task, std::function<void()> gone = {}) const;
    };

    WebPeer(const Setup& setup, GstElement* pipeline, GstElement* webrtc);
    Ref ref() const { return {setup.owner, setup.context, setup.token}; }

    // The steps on the web thread.
    void remoteSet(bool ok);
    void answered(GstWebRTCSessionDescription* description);
    void addCandidate(guint mline, const std::string& text);
    void gatheringDone();
    void channelOpened(GstWebRTCDataChannel* opened);
    // Closes the peer once nothing of its own has come for silentWithin,
    // else looks again when that would be.
    void watchSilence();
    // The answer goes candidatesSettleMs after the last candidate.
    void settleCandidates();
    // The answer with its candidates, once gathering is done (or `force`).
    void answerIfReady(bool force);
    // The one answer to the pending offer, with its end: `body` with
    // `status`, and the answer's timers stopped.
    void finishOffer(guint status, const char* type, std::string_view body);

    const Setup setup;
    const PhoneAddress from;
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    GstWebRTCDataChannel* channel = nullptr; // set once the browser's channel is open
    SoupServerMessage* pending = nullptr;    // the offer waiting for its answer
    GstSDPMessage* answer = nullptr;
    std::vector<std::pair<guint, std::string>> candidates;
    bool gathered = false;
    GlibTimeout openTimer;    // the channel must open by then
    GlibTimeout gatherTimer;  // the answer goes without the candidates still missing then
    GlibTimeout settleTimer;  // candidatesSettleMs after the last candidate
    GlibTimeout silenceTimer; // once the channel is open: silentWithin after the last datagram
    std::string nickname;     // the offer's, until taken
    gint64 refusalTold = 0;   // monotonic µs of the last refusal sentence sent
    std::string hostText;
    int singerSlot = -1;
    std::string untold;    // for the guest's page once its channel opens
    gint64 wishWindow = 0; // monotonic µs: the start of the current second of wishes
    int wishes = 0;        // wishes taken in it
    PeerProbes probes;
};
