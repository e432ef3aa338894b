#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/socket.h>

#include <gst/gst.h>

#include "web/OpusFrames.h"

class DatagramInbox;

// One browser phone's packets on GStreamer's streaming threads: pad probes
// on its webrtcbin's elements, put there as the bin makes them, that take
// the Opus track's RTP packets as they leave the RTP session and the data
// channel's binary messages at the SCTP decoder, and push them into the
// inbox, stamped with their arrival, as the app's datagrams; and the probes
// that take the packets past webrtcbin's receive queue once they flow.
// Whatever track pad webrtcbin makes goes to a sink that lets it go.
class PeerProbes {
  public:
    struct Setup {
        DatagramInbox* inbox = nullptr; // null: the datagrams go nowhere
        std::uint64_t token = 0;        // the peer's, for the inbox's replies
        sockaddr_storage from{};        // the browser's address, as it signalled
        socklen_t fromLength = 0;
        std::uint64_t phoneId = 0;
        int opusPayload = -1;     // the offer's Opus track, -1 without one
        std::int64_t heardMs = 0; // the offer's arrival (ArrivalClock, ms)
    };

    explicit PeerProbes(const Setup& setup);
    // Web thread, once the pipeline has stopped.
    ~PeerProbes();
    PeerProbes(const PeerProbes&) = delete;
    PeerProbes& operator=(const PeerProbes&) = delete;

    // Web thread, before `webrtc` goes into `pipeline` and the pipeline
    // starts: the hooks that put the probes on the elements as they come.
    void attach(GstElement* pipeline, GstElement* webrtc);
    // Web thread, once the pipeline has stopped (its streaming threads are
    // joined): the hooks off.
    void detach();

    // Any thread: the browser's last datagram of its own (or its offer, or
    // its channel's opening), arrival clock in whole milliseconds.
    std::int64_t heardMs() const { return heard.load(std::memory_order_relaxed); }
    void hear(std::int64_t ms) { heard.store(ms, std::memory_order_relaxed); }

    // The streaming thread of the data channel's stream: one binary message
    // of the browser's, which arrived at `arrival` (ArrivalClock). It goes
    // to the inbox when it is a datagram of the peer's own phone id (the
    // offer's); any other (another phone's id, or too short to carry one)
    // is dropped and counted, and does not count as heard: a browser speaks
    // only for its own phone.
    void channelMessage(const unsigned char* bytes, std::size_t length, double arrival);
    // Any thread: the messages dropped so far for another phone id.
    std::uint64_t otherIds() const { return foreign.load(std::memory_order_relaxed); }
    // "browser phone HEX from HOST", as the peer's lines name it.
    const std::string& who() const { return name; }

  private:
    struct Hooks; // the probes and signal handlers, on GStreamer's threads

    // Any streaming thread: one datagram of the browser's into the inbox.
    void push(const unsigned char* bytes, std::size_t length, double arrival, bool reply);
    // One RTP packet of the Opus track, decoded into datagrams. False when
    // it is not the track's.
    bool decodeOpus(GstBuffer* buffer, double arrival);

    const Setup setup;
    const std::string name;
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    // Written by the streaming threads, read by the web thread to tell a
    // live peer from a silent one.
    std::atomic<std::int64_t> heard;
    std::atomic<std::uint64_t> foreign{0}; // messages of another phone id, dropped
    // The Opus track's decoding (the offer has one), on one streaming
    // thread at a time (the queue's until packets go past it, then the ICE
    // source's; the decryption's stream lock keeps them apart).
    std::unique_ptr<OpusFrames> opus;
    // The packets' road past the queue between the ICE source and the
    // decryption: the queue (set once, before packets come); whether it has
    // passed a packet on (set once, by its thread); the pad after it, once
    // packets go past it (the ICE source's thread's).
    GstElement* queue = nullptr;
    std::atomic<bool> queueFlowed{false};
    GstPad* afterQueue = nullptr;
};
