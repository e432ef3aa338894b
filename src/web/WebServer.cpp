#include "web/WebServer.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include <glib-unix.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sctp/sctpreceivemeta.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <libsoup/soup.h>

#include "app/PhoneRouter.h"
#include "net/ArrivalClock.h"
#include "net/DatagramInbox.h"
#include "net/PhoneAddress.h"
#include "web/OpusFrames.h"
#include "web/WebCertificate.h"
#include "web/WebIdentity.h"
#include "web/WebPage.h"

namespace {

constexpr guint gatherWaitMs = 1000; // the answer goes without the candidates still missing then
// The host candidates come together, long before the agent calls its
// gathering complete (about 200 ms): the answer goes once none has come for
// this long.
constexpr guint candidatesSettleMs = 25;

const char* const fullHouse =
    "The receiver has as many browser phones as it takes. Try again when one leaves.";
// Told on the channel, as text, while the receiver turns the phone away.
const char* const noFreeSinger =
    "All six singers are taken. You sing as soon as one of them stops.";
constexpr gint64 refusalToldEveryUs = 1000000;
const char* const otherAddress = "This phone is singing from another address now; the receiver "
                                 "keeps that connection. Try again when it stops.";

// The data channel's payload protocol for binary messages (RFC 8831).
constexpr guint32 binaryPpid = 53;

// The IP address of a sender, IPv4 in its IPv6-mapped form; the port is not
// part of it (every request of a page may come from another port).
std::array<unsigned char, 16> hostBytes(const sockaddr_storage& from, socklen_t length) {
    std::array<unsigned char, 16> bytes{};
    if (from.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(from);
        std::memcpy(bytes.data(), &a.sin6_addr, bytes.size());
    } else if (from.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(from);
        bytes[10] = bytes[11] = 0xff;
        std::memcpy(bytes.data() + 12, &a.sin_addr, 4);
    }
    return bytes;
}

// The payload type of Opus in the offer's audio section, -1 without one.
int opusPayloadType(const GstSDPMessage* sdp) {
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
        const GstSDPMedia* m = gst_sdp_message_get_media(sdp, i);
        if (g_strcmp0(gst_sdp_media_get_media(m), "audio") != 0)
            continue;
        for (guint k = 0; const char* map = gst_sdp_media_get_attribute_val_n(m, "rtpmap", k);
             ++k) {
            char* end = nullptr;
            const long type = std::strtol(map, &end, 10);
            if (end != map && type >= 0 && type < 128 &&
                g_ascii_strncasecmp(end + std::strspn(end, " "), "opus/48000", 10) == 0)
                return static_cast<int>(type);
        }
    }
    return -1;
}

// The phone id of a query: 1 to 16 hex digits, not zero.
bool parsePhoneId(const char* text, std::uint64_t& id) {
    if (!text)
        return false;
    const std::size_t length = std::strlen(text);
    if (length == 0 || length > 16)
        return false;
    id = 0;
    for (const char* c = text; *c; ++c) {
        const int digit = g_ascii_xdigit_value(*c);
        if (digit < 0)
            return false;
        id = id << 4 | static_cast<std::uint64_t>(digit);
    }
    return id != 0;
}

// An offer this server can answer: an SDP whose first media section is a
// data channel over DTLS and SCTP, with ICE credentials and a fingerprint.
// Empty when it is, else what is wrong.
std::string offerFault(const std::string& sdp, GstSDPMessage** out) {
    if (sdp.rfind("v=0", 0) != 0)
        return "not an SDP offer";
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new_from_text(sdp.c_str(), &message);
    if (!message || gst_sdp_message_medias_len(message) == 0) {
        if (message)
            gst_sdp_message_free(message);
        return "no media in the offer";
    }
    const auto has = [message](const GstSDPMedia* m, const char* key) {
        return gst_sdp_media_get_attribute_val(m, key) ||
               gst_sdp_message_get_attribute_val(message, key);
    };
    bool channel = false;
    for (guint i = 0; i < gst_sdp_message_medias_len(message); ++i) {
        const GstSDPMedia* m = gst_sdp_message_get_media(message, i);
        if (!has(m, "ice-ufrag") || !has(m, "ice-pwd") || !has(m, "fingerprint")) {
            gst_sdp_message_free(message);
            return "the offer lacks ICE credentials or a DTLS fingerprint";
        }
        const char* media = gst_sdp_media_get_media(m);
        const char* proto = gst_sdp_media_get_proto(m);
        if (media && proto && std::strcmp(media, "application") == 0 && std::strstr(proto, "SCTP"))
            channel = true;
    }
    if (!channel) {
        gst_sdp_message_free(message);
        return "the offer has no data channel";
    }
    *out = message;
    return {};
}

void respond(SoupServerMessage* msg, guint status, const char* type, const std::string& body) {
    soup_server_message_set_status(msg, status, nullptr);
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
    soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
    soup_server_message_set_response(msg, type, SOUP_MEMORY_COPY, body.data(), body.size());
}

void respondText(SoupServerMessage* msg, guint status, const std::string& sentence) {
    respond(msg, status, "text/plain; charset=utf-8", sentence);
}

} // namespace

struct Peer;

struct WebServer::Impl {
    Setup setup;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    SoupServer* server = nullptr;
    std::thread thread;
    std::map<std::uint64_t, Peer*> peers; // web thread only
    std::atomic<std::size_t> count{0};
    std::uint64_t nextToken = 1;

    void handle(SoupServerMessage* msg, const char* path, GHashTable* query);
    void offer(SoupServerMessage* msg, GHashTable* query);
    void close(std::uint64_t token);
    Peer* find(std::uint64_t token) {
        auto i = peers.find(token);
        return i == peers.end() ? nullptr : i->second;
    }
    void sendReplies();
    // Any thread: runs `task` on the web thread.
    void invoke(std::function<void()> task);
};

// One browser phone's peer connection.
struct Peer {
    WebServer::Impl* owner = nullptr;
    std::uint64_t token = 0;
    std::uint64_t phoneId = 0;
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    GstWebRTCDataChannel* channel = nullptr; // web thread; set once the browser's channel is open
    sockaddr_storage from{};                 // the browser's address, as it signalled
    socklen_t fromLength = 0;
    SoupServerMessage* pending = nullptr; // the offer waiting for its answer
    GstSDPMessage* answer = nullptr;
    std::vector<std::pair<guint, std::string>> candidates;
    bool gathered = false;
    guint openTimer = 0;
    guint gatherTimer = 0;
    guint settleTimer = 0;
    gint64 refusalTold = 0; // monotonic µs of the last noFreeSinger sent
    // The browser's last packet (or its offer), arrival clock in whole
    // milliseconds: written by the streaming threads, read by the web thread
    // to tell a live peer from a silent one.
    std::atomic<std::int64_t> heardMs{0};
    // The Opus track (the offer has one): its payload type, fixed before the
    // pipeline starts, and its decoding, on one streaming thread at a time
    // (the queue's until packets go past it, then the ICE source's; the
    // decryption's stream lock keeps them apart).
    int opusPayload = -1;
    std::unique_ptr<OpusFrames> opus;
    // The packets' road past the queue between the ICE source and the
    // decryption (see onReceived): the queue (set once, before packets
    // come); whether it has passed a packet on (set once, by its thread);
    // the pad after it, once packets go past it (the ICE source's thread's).
    GstElement* queue = nullptr;
    std::atomic<bool> queueFlowed{false};
    GstPad* afterQueue = nullptr;
};

namespace {

struct Token {
    WebServer::Impl* impl;
    std::uint64_t token;
};

void answerIfReady(Peer* p, bool force) {
    if (!p->pending || !p->answer || (!p->gathered && !force))
        return;
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_copy(p->answer, &sdp);
    for (const auto& [mline, candidate] : p->candidates) {
        if (mline >= gst_sdp_message_medias_len(sdp))
            continue;
        auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, mline));
        std::string value = candidate;
        if (value.rfind("candidate:", 0) == 0)
            value = value.substr(10);
        gst_sdp_media_add_attribute(media, "candidate", value.c_str());
    }
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
        auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, i));
        // 10 ms Opus frames: the browser's encoder follows the answer's ptime.
        if (g_strcmp0(gst_sdp_media_get_media(media), "audio") == 0 &&
            !gst_sdp_media_get_attribute_val(media, "ptime"))
            gst_sdp_media_add_attribute(media, "ptime", "10");
        gst_sdp_media_add_attribute(media, "end-of-candidates", "");
    }
    gchar* text = gst_sdp_message_as_text(sdp);
    gst_sdp_message_free(sdp);
    respond(p->pending, SOUP_STATUS_OK, "application/sdp", text);
    g_free(text);
    soup_server_message_unpause(p->pending);
    g_object_unref(p->pending);
    p->pending = nullptr;
    for (guint* timer : {&p->gatherTimer, &p->settleTimer})
        if (*timer) {
            if (GSource* s = g_main_context_find_source_by_id(p->owner->context, *timer))
                g_source_destroy(s);
            *timer = 0;
        }
}

// Web thread: the answer goes candidatesSettleMs after the last candidate.
void settleCandidates(Peer* p) {
    if (!p->pending || !p->answer || p->candidates.empty())
        return;
    if (p->settleTimer)
        if (GSource* s = g_main_context_find_source_by_id(p->owner->context, p->settleTimer))
            g_source_destroy(s);
    GSource* timer = g_timeout_source_new(candidatesSettleMs);
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
            const auto* tk = static_cast<Token*>(data);
            if (Peer* peer = tk->impl->find(tk->token)) {
                peer->settleTimer = 0;
                answerIfReady(peer, true);
            }
            return G_SOURCE_REMOVE;
        },
        new Token{p->owner, p->token}, [](gpointer data) { delete static_cast<Token*>(data); });
    p->settleTimer = g_source_attach(timer, p->owner->context);
    g_source_unref(timer);
}

// Any streaming thread: one datagram of the browser's into the inbox. The
// decoded Opus frames want no 4-byte reply: their page takes its round trip
// from the stack's statistics (a refusal still reaches it).
void pushDatagram(Peer* p, const unsigned char* bytes, std::size_t length, double arrival,
                  bool reply = true) {
    p->heardMs.store(ArrivalClock::milliseconds(arrival), std::memory_order_relaxed);
    if (p->owner->setup.inbox)
        p->owner->setup.inbox->push(p->token, bytes, length,
                                    reinterpret_cast<const sockaddr*>(&p->from), p->fromLength,
                                    arrival, reply);
}

// Streaming thread (sctpdec's, of the channel's stream): one message of the
// browser's data channel, stamped at once. A binary one is an app datagram
// and goes to the inbox here, without the stack's hand-over of every
// message to webrtcbin's own thread and a signal there; the channel's
// control messages (its opening) go on to webrtcbin.
GstPadProbeReturn onChannelMessage(GstPad*, GstPadProbeInfo* info, gpointer user) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    const GstSctpReceiveMeta* meta = buffer ? gst_sctp_buffer_get_receive_meta(buffer) : nullptr;
    if (!meta || meta->ppid != binaryPpid)
        return GST_PAD_PROBE_OK;
    const double arrival = ArrivalClock::nowSeconds();
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        pushDatagram(static_cast<Peer*>(user), map.data, map.size, arrival);
        gst_buffer_unmap(buffer, &map);
    }
    return GST_PAD_PROBE_DROP;
}

// Webrtcbin's thread: a data channel message that the probe above let
// through (a binary message never is; kept for a stack that sends them by
// another road).
void onMessageData(GstWebRTCDataChannel*, GBytes* data, gpointer user) {
    const double arrival = ArrivalClock::nowSeconds();
    gsize length = 0;
    const auto* bytes = static_cast<const unsigned char*>(g_bytes_get_data(data, &length));
    if (bytes)
        pushDatagram(static_cast<Peer*>(user), bytes, length, arrival);
}

// One RTP packet of the browser's Opus track, decoded into datagrams that go
// the same road as the data channel's. False when it is not the track's.
bool decodeOpus(Peer* p, GstBuffer* buffer, double arrival) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp))
        return false;
    const bool ours = gst_rtp_buffer_get_payload_type(&rtp) == p->opusPayload;
    struct Packet {
        Peer* peer;
        double arrival;
    } packet{p, arrival};
    if (ours)
        p->opus->packet(
            gst_rtp_buffer_get_seq(&rtp), gst_rtp_buffer_get_timestamp(&rtp),
            static_cast<const unsigned char*>(gst_rtp_buffer_get_payload(&rtp)),
            gst_rtp_buffer_get_payload_len(&rtp),
            [](void* self, const unsigned char* datagram, std::size_t length) {
                const auto* k = static_cast<const Packet*>(self);
                pushDatagram(k->peer, datagram, length, k->arrival, false);
            },
            &packet);
    gst_rtp_buffer_unmap(&rtp);
    return ours;
}

// Streaming thread (the one that decrypts the peer's packets): the Opus
// track's RTP packets, stamped at once and decoded as they leave the RTP
// session, which has counted them (so the receiver's reports still tell the
// browser what was lost, which its FEC follows). What would come after it
// never sees them: the retransmission and redundancy decoders, the packet
// store, the SSRC demuxer and the jitter buffer with its thread and timers;
// no jitter buffering of the stack's own (the singer's does that).
GstPadProbeReturn onRtp(GstPad*, GstPadProbeInfo* info, gpointer user) {
    const double arrival = ArrivalClock::nowSeconds();
    auto* p = static_cast<Peer*>(user);
    if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info))
        return decodeOpus(p, buffer, arrival) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    bool all = list != nullptr;
    for (guint i = 0; list && i < gst_buffer_list_length(list); ++i)
        all = decodeOpus(p, gst_buffer_list_get(list, i), arrival) && all;
    return all ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// Any thread: sctpdec made the pad of a channel's stream.
void onStreamPad(GstElement*, GstPad* pad, gpointer user) {
    if (GST_PAD_DIRECTION(pad) == GST_PAD_SRC)
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, onChannelMessage, user, nullptr);
}

// Any thread: the RTP session made its pads for the received stream.
void onSessionPad(GstElement*, GstPad* pad, gpointer user) {
    if (std::strcmp(GST_PAD_NAME(pad), "recv_rtp_src") == 0)
        gst_pad_add_probe(pad,
                          static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                       GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          onRtp, user, nullptr);
}

// The queue's thread: the queue has passed a packet on, so the stream's
// start and segment are downstream already.
GstPadProbeReturn onQueued(GstPad*, GstPadProbeInfo*, gpointer user) {
    static_cast<Peer*>(user)->queueFlowed.store(true);
    return GST_PAD_PROBE_REMOVE;
}

// The ICE source's streaming thread: every packet from the browser, before
// webrtcbin's queue in front of the decryption. Once packets flow and the
// queue holds none, they go to the decryption on this thread, past the
// queue: one thread fewer to wake for every packet, and the queue (which
// only keeps packets while the stack is not ready for them) stays empty.
GstPadProbeReturn onReceived(GstPad*, GstPadProbeInfo* info, gpointer user) {
    auto* p = static_cast<Peer*>(user);
    if (!p->afterQueue) {
        if (!p->queueFlowed.load())
            return GST_PAD_PROBE_OK;
        guint waiting = 1;
        g_object_get(p->queue, "current-level-buffers", &waiting, nullptr);
        if (waiting != 0)
            return GST_PAD_PROBE_OK;
        GstPad* out = gst_element_get_static_pad(p->queue, "src");
        p->afterQueue = out ? gst_pad_get_peer(out) : nullptr;
        if (out)
            gst_object_unref(out);
        if (!p->afterQueue)
            return GST_PAD_PROBE_OK;
    }
    GST_PAD_PROBE_INFO_FLOW_RETURN(info) =
        gst_pad_chain(p->afterQueue, GST_PAD_PROBE_INFO_BUFFER(info));
    return GST_PAD_PROBE_HANDLED;
}

// Any thread: an element inside the peer's webrtcbin. The probes go on the
// receive queue's two sides, on the RTP session's output (for an Opus
// track) and on the SCTP decoder's streams.
void onElementAdded(GstBin*, GstBin*, GstElement* element, gpointer user) {
    auto* p = static_cast<Peer*>(user);
    GstElementFactory* factory = gst_element_get_factory(element);
    const char* name = factory ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : "";
    GstObject* parent = gst_object_get_parent(GST_OBJECT(element));
    const bool receiving =
        parent && g_str_has_prefix(GST_OBJECT_NAME(parent), "transportreceivebin");
    if (parent)
        gst_object_unref(parent);
    if (std::strcmp(name, "queue") == 0 && receiving && !p->queue) {
        p->queue = element;
        GstPad* in = gst_element_get_static_pad(element, "sink");
        GstPad* out = gst_element_get_static_pad(element, "src");
        gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_BUFFER, onReceived, p, nullptr);
        gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, onQueued, p, nullptr);
        gst_object_unref(in);
        gst_object_unref(out);
    } else if (std::strcmp(name, "rtpsession") == 0 && p->opus)
        g_signal_connect(element, "pad-added", G_CALLBACK(onSessionPad), p);
    else if (std::strcmp(name, "sctpdec") == 0)
        g_signal_connect(element, "pad-added", G_CALLBACK(onStreamPad), p);
}

// Streaming thread: a track's pad of webrtcbin. None comes for the Opus
// track while its packets stop at the RTP session's output; should a stack
// route them past that probe, they are decoded here, after its jitter buffer
// (latency 0). Whatever else comes is let go.
void onPadAdded(GstElement*, GstPad* pad, gpointer user) {
    auto* p = static_cast<Peer*>(user);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
        return;
    if (p->opus)
        gst_pad_add_probe(pad,
                          static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                       GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          onRtp, p, nullptr);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    if (!sink)
        return;
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(GST_BIN(p->pipeline), sink);
    gst_element_sync_state_with_parent(sink);
    GstPad* in = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, in);
    gst_object_unref(in);
}

void onChannelClose(GstWebRTCDataChannel*, gpointer user) {
    auto* p = static_cast<Peer*>(user);
    WebServer::Impl* impl = p->owner;
    const std::uint64_t token = p->token;
    impl->invoke([impl, token] { impl->close(token); });
}

// Some GStreamer thread: the browser opened its channel.
void onDataChannel(GstElement*, GstWebRTCDataChannel* channel, gpointer user) {
    auto* p = static_cast<Peer*>(user);
    g_signal_connect(channel, "on-message-data", G_CALLBACK(onMessageData), p);
    g_signal_connect(channel, "on-close", G_CALLBACK(onChannelClose), p);
    g_object_ref(channel);
    WebServer::Impl* impl = p->owner;
    const std::uint64_t token = p->token;
    impl->invoke([impl, token, channel, p] {
        Peer* peer = impl->find(token);
        if (!peer || peer->channel) {
            // Not this peer's channel (a second one, or the peer is gone):
            // its handlers must not outlive the peer.
            g_signal_handlers_disconnect_by_data(channel, p);
            g_object_unref(channel);
            return;
        }
        peer->channel = channel;
        peer->heardMs.store(ArrivalClock::milliseconds(ArrivalClock::nowSeconds()),
                            std::memory_order_relaxed);
        if (peer->openTimer) {
            g_source_destroy(g_main_context_find_source_by_id(impl->context, peer->openTimer));
            peer->openTimer = 0;
        }
    });
}

void onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer user) {
    auto* p = static_cast<Peer*>(user);
    WebServer::Impl* impl = p->owner;
    const std::uint64_t token = p->token;
    std::string text = candidate;
    impl->invoke([impl, token, mline, text] {
        if (Peer* peer = impl->find(token)) {
            peer->candidates.emplace_back(mline, text);
            settleCandidates(peer);
        }
    });
}

void onGatheringState(GObject* webrtc, GParamSpec*, gpointer user) {
    GstWebRTCICEGatheringState state{};
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE)
        return;
    auto* p = static_cast<Peer*>(user);
    WebServer::Impl* impl = p->owner;
    const std::uint64_t token = p->token;
    impl->invoke([impl, token] {
        if (Peer* peer = impl->find(token)) {
            peer->gathered = true;
            answerIfReady(peer, false);
        }
    });
}

void onConnectionState(GObject* webrtc, GParamSpec*, gpointer user) {
    GstWebRTCPeerConnectionState state{};
    g_object_get(webrtc, "connection-state", &state, nullptr);
    if (state != GST_WEBRTC_PEER_CONNECTION_STATE_FAILED &&
        state != GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED)
        return;
    auto* p = static_cast<Peer*>(user);
    WebServer::Impl* impl = p->owner;
    const std::uint64_t token = p->token;
    impl->invoke([impl, token] { impl->close(token); });
}

// webrtcbin's thread: the answer is made; it becomes the local description
// and waits on the web thread for the candidates.
void onAnswer(GstPromise* promise, gpointer user) {
    const auto* t = static_cast<Token*>(user);
    GstWebRTCSessionDescription* answer = nullptr;
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED && reply)
        gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    gst_promise_unref(promise);
    WebServer::Impl* impl = t->impl;
    const std::uint64_t token = t->token;
    impl->invoke([impl, token, answer] {
        Peer* p = impl->find(token);
        if (!p || !answer) {
            if (answer)
                gst_webrtc_session_description_free(answer);
            if (p && p->pending) {
                respondText(p->pending, SOUP_STATUS_BAD_REQUEST,
                            "The receiver could not answer this browser's offer.");
                soup_server_message_unpause(p->pending);
                g_object_unref(p->pending);
                p->pending = nullptr;
                impl->close(token);
            }
            return;
        }
        g_signal_emit_by_name(p->webrtc, "set-local-description", answer, nullptr);
        gst_sdp_message_copy(answer->sdp, &p->answer);
        gst_webrtc_session_description_free(answer);
        GSource* timer = g_timeout_source_new(gatherWaitMs);
        g_source_set_callback(
            timer,
            [](gpointer data) -> gboolean {
                const auto* tk = static_cast<Token*>(data);
                if (Peer* peer = tk->impl->find(tk->token)) {
                    peer->gatherTimer = 0;
                    answerIfReady(peer, true);
                }
                return G_SOURCE_REMOVE;
            },
            new Token{impl, token}, [](gpointer data) { delete static_cast<Token*>(data); });
        p->gatherTimer = g_source_attach(timer, impl->context);
        g_source_unref(timer);
        settleCandidates(p);
        answerIfReady(p, false);
    });
}

// webrtcbin's thread: the offer is the remote description now (or was
// refused); the answer follows.
void onRemoteSet(GstPromise* promise, gpointer user) {
    const auto* t = static_cast<Token*>(user);
    const bool ok = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED &&
                    !(gst_promise_get_reply(promise) &&
                      gst_structure_has_field(gst_promise_get_reply(promise), "error"));
    gst_promise_unref(promise);
    WebServer::Impl* impl = t->impl;
    const std::uint64_t token = t->token;
    impl->invoke([impl, token, ok] {
        Peer* p = impl->find(token);
        if (!p)
            return;
        if (!ok) {
            if (p->pending) {
                respondText(p->pending, SOUP_STATUS_BAD_REQUEST,
                            "The receiver could not use this browser's offer.");
                soup_server_message_unpause(p->pending);
                g_object_unref(p->pending);
                p->pending = nullptr;
            }
            impl->close(token);
            return;
        }
        GstPromise* answer = gst_promise_new_with_change_func(
            onAnswer, new Token{impl, token}, [](gpointer d) { delete static_cast<Token*>(d); });
        g_signal_emit_by_name(p->webrtc, "create-answer", nullptr, answer);
    });
}

} // namespace

void WebServer::Impl::invoke(std::function<void()> task) {
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void WebServer::Impl::close(std::uint64_t token) {
    Peer* p = find(token);
    if (!p)
        return;
    peers.erase(token);
    count.store(peers.size());
    if (p->pending) {
        respondText(p->pending, SOUP_STATUS_SERVICE_UNAVAILABLE,
                    "The receiver closed this connection; the page tries again.");
        soup_server_message_unpause(p->pending);
        g_object_unref(p->pending);
    }
    for (guint* timer : {&p->openTimer, &p->gatherTimer, &p->settleTimer})
        if (*timer)
            if (GSource* s = g_main_context_find_source_by_id(context, *timer))
                g_source_destroy(s);
    // Stopping the pipeline joins its streaming threads, so no callback
    // with this peer runs after it.
    gst_element_set_state(p->pipeline, GST_STATE_NULL);
    g_signal_handlers_disconnect_by_data(p->pipeline, p);
    if (p->afterQueue)
        gst_object_unref(p->afterQueue);
    g_signal_handlers_disconnect_by_data(p->webrtc, p);
    if (p->channel) {
        g_signal_handlers_disconnect_by_data(p->channel, p);
        g_object_unref(p->channel);
    }
    gst_object_unref(p->pipeline);
    if (p->answer)
        gst_sdp_message_free(p->answer);
    delete p;
}

void WebServer::Impl::sendReplies() {
    setup.inbox->clearReplyFd();
    DatagramInbox::Reply reply;
    while (setup.inbox->popReply(reply)) {
        Peer* p = find(reply.peer);
        if (!p || !p->channel)
            continue;
        if (reply.refused) {
            const gint64 now = g_get_monotonic_time();
            if (p->refusalTold == 0 || now - p->refusalTold >= refusalToldEveryUs) {
                p->refusalTold = now;
                gst_webrtc_data_channel_send_string(p->channel, noFreeSinger);
            }
            continue;
        }
        GBytes* bytes = g_bytes_new(reply.bytes, sizeof reply.bytes);
        gst_webrtc_data_channel_send_data(p->channel, bytes);
        g_bytes_unref(bytes);
    }
}

void WebServer::Impl::handle(SoupServerMessage* msg, const char* path, GHashTable* query) {
    const char* method = soup_server_message_get_method(msg);
    if (std::strcmp(path, "/offer") == 0 && method == SOUP_METHOD_POST)
        return offer(msg, query);
    const WebPage* page = WebPage::find(path);
    if (page && (method == SOUP_METHOD_GET || method == SOUP_METHOD_HEAD))
        return respond(msg, SOUP_STATUS_OK, std::string(page->contentType).c_str(),
                       std::string(page->body));
    respondText(msg, SOUP_STATUS_NOT_FOUND, "Not found.");
}

void WebServer::Impl::offer(SoupServerMessage* msg, GHashTable* query) {
    std::uint64_t phoneId = 0;
    const char* idText =
        query ? static_cast<const char*>(g_hash_table_lookup(query, "id")) : nullptr;
    if (!parsePhoneId(idText, phoneId))
        return respondText(msg, SOUP_STATUS_BAD_REQUEST, "The offer names no valid phone id.");
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    GBytes* bytes = soup_message_body_flatten(body);
    gsize length = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &length));
    std::string sdp(data ? data : "", length);
    g_bytes_unref(bytes);
    if (sdp.size() > setup.maxOfferBytes)
        return respondText(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "The offer is too large.");
    GstSDPMessage* parsed = nullptr;
    const std::string fault = offerFault(sdp, &parsed);
    if (!fault.empty())
        return respondText(msg, SOUP_STATUS_BAD_REQUEST, "Malformed offer: " + fault + ".");

    sockaddr_storage from{};
    socklen_t fromLength = 0;
    if (GSocketAddress* remote = soup_server_message_get_remote_address(msg)) {
        const gssize size = g_socket_address_get_native_size(remote);
        if (size > 0 && static_cast<std::size_t>(size) <= sizeof from &&
            g_socket_address_to_native(remote, &from, static_cast<gsize>(size), nullptr))
            fromLength = static_cast<socklen_t>(size);
    }
    const std::int64_t nowMs = ArrivalClock::milliseconds(ArrivalClock::nowSeconds());

    // A page that connects again (a reload, a Wi-Fi blip) replaces its own
    // earlier connection instead of taking a second place. The phone's id
    // belongs to the address of its live peer, as an app phone's belongs to
    // the address of its datagrams: from another address it is refused
    // while that peer is opening or heard, and taken over once that peer
    // has been silent for as long as an app phone's address is held.
    std::vector<std::uint64_t> earlier;
    for (const auto& [token, p] : peers) {
        if (p->phoneId != phoneId)
            continue;
        const bool live = !p->channel || nowMs - p->heardMs.load(std::memory_order_relaxed) <=
                                             PhoneAddress::holdMs;
        if (live && hostBytes(p->from, p->fromLength) != hostBytes(from, fromLength)) {
            gst_sdp_message_free(parsed);
            return respondText(msg, SOUP_STATUS_CONFLICT, otherAddress);
        }
        earlier.push_back(token);
    }
    for (std::uint64_t token : earlier)
        close(token);
    if (peers.size() >= setup.maxPeers) {
        gst_sdp_message_free(parsed);
        return respondText(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, fullHouse);
    }

    // An empty field keeps the name the phone has (one set in the control
    // window, say).
    if (const char* nick =
            query ? static_cast<const char*>(g_hash_table_lookup(query, "nick")) : nullptr;
        nick && *nick) {
        std::string name = nick;
        if (g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr) &&
            name.size() <= 256 && setup.nickname)
            setup.nickname(phoneId, name);
    }

    auto* p = new Peer;
    p->owner = this;
    p->token = nextToken++;
    p->phoneId = phoneId;
    p->from = from;
    p->fromLength = fromLength;
    p->heardMs.store(nowMs, std::memory_order_relaxed);
    p->opusPayload = opusPayloadType(parsed);
    if (p->opusPayload >= 0)
        p->opus = std::make_unique<OpusFrames>(phoneId);
    p->pipeline = gst_pipeline_new(nullptr);
    p->webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!p->pipeline || !p->webrtc) {
        gst_sdp_message_free(parsed);
        if (p->pipeline)
            gst_object_unref(p->pipeline);
        delete p;
        return respondText(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR,
                           "The receiver lacks its WebRTC components (GStreamer's webrtcbin).");
    }
    g_signal_connect(p->pipeline, "deep-element-added", G_CALLBACK(onElementAdded), p);
    gst_bin_add(GST_BIN(p->pipeline), p->webrtc);
    g_object_set(p->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", 0u,
                 nullptr);
    // Host candidates only (no STUN or TURN server is set), over UDP; and
    // the loopback addresses too, which the ICE agent leaves out by itself,
    // so that a browser on this computer connects as well.
    GObject* ice = nullptr;
    g_object_get(p->webrtc, "ice-agent", &ice, nullptr);
    if (ice) {
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp"))
            g_object_set(ice, "ice-tcp", FALSE, nullptr);
        gboolean added = FALSE;
        g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
        for (const std::string& address : WebIdentity::current().addresses)
            g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &added);
        g_object_unref(ice);
    }
    g_signal_connect(p->webrtc, "on-data-channel", G_CALLBACK(onDataChannel), p);
    g_signal_connect(p->webrtc, "pad-added", G_CALLBACK(onPadAdded), p);
    g_signal_connect(p->webrtc, "on-ice-candidate", G_CALLBACK(onIceCandidate), p);
    g_signal_connect(p->webrtc, "notify::ice-gathering-state", G_CALLBACK(onGatheringState), p);
    g_signal_connect(p->webrtc, "notify::connection-state", G_CALLBACK(onConnectionState), p);
    peers[p->token] = p;
    count.store(peers.size());
    gst_element_set_state(p->pipeline, GST_STATE_PLAYING);

    // The browser's channel must open within openWithin, else the place is freed.
    GSource* timer = g_timeout_source_new(static_cast<guint>(setup.openWithin.count()));
    g_source_set_callback(
        timer,
        [](gpointer user) -> gboolean {
            const auto* tk = static_cast<Token*>(user);
            if (Peer* peer = tk->impl->find(tk->token)) {
                peer->openTimer = 0;
                tk->impl->close(tk->token);
            }
            return G_SOURCE_REMOVE;
        },
        new Token{this, p->token}, [](gpointer user) { delete static_cast<Token*>(user); });
    p->openTimer = g_source_attach(timer, context);
    g_source_unref(timer);

    soup_server_message_pause(msg);
    p->pending = msg;
    g_object_ref(msg);
    GstWebRTCSessionDescription* description =
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, parsed);
    GstPromise* promise = gst_promise_new_with_change_func(
        onRemoteSet, new Token{this, p->token}, [](gpointer d) { delete static_cast<Token*>(d); });
    g_signal_emit_by_name(p->webrtc, "set-remote-description", description, promise);
    gst_webrtc_session_description_free(description);
}

WebServer::WebServer() : impl(std::make_unique<Impl>()) {}

WebServer::~WebServer() {
    // Like every part of the live mode, the server lives until the process
    // ends; a test that drops it stops its loop first.
    if (impl->thread.joinable()) {
        g_main_loop_quit(impl->loop);
        impl->thread.join();
    }
}

std::size_t WebServer::peerCount() const {
    return impl->count.load();
}

std::string WebServer::start(const Setup& setup, std::string& certificateNote) {
    impl->setup = setup;
    const WebIdentity identity = WebIdentity::current();
    const WebCertificate pair =
        WebCertificate::ensure(setup.certificateDir, identity, certificateNote);
    pageAddress = "https://" + identity.pageHost() + ":" + std::to_string(setup.port) + "/";

    std::promise<std::string> started;
    std::future<std::string> result = started.get_future();
    impl->thread = std::thread([this, pair, &started] {
        Impl& s = *impl;
        s.context = g_main_context_new();
        g_main_context_push_thread_default(s.context);
        s.loop = g_main_loop_new(s.context, FALSE);

        GError* error = nullptr;
        const std::string pem = pair.certificatePem + pair.keyPem;
        GTlsCertificate* certificate =
            g_tls_certificate_new_from_pem(pem.c_str(), static_cast<gssize>(pem.size()), &error);
        if (!certificate) {
            started.set_value(std::string("no TLS certificate: ") + error->message);
            g_error_free(error);
            return;
        }
        s.server =
            soup_server_new("tls-certificate", certificate, "server-header", "Tunvoy", nullptr);
        g_object_unref(certificate);
        if (!s.server) {
            started.set_value("no TLS support (is glib-networking installed?)");
            return;
        }
        // Before the body is read: anything but the page and the signalling
        // path, and any offer longer than the limit or of no stated length,
        // is answered without reading further.
        soup_server_add_early_handler(
            s.server, nullptr,
            [](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
                auto* self = static_cast<Impl*>(data);
                const char* method = soup_server_message_get_method(msg);
                if (std::strcmp(path, "/offer") == 0 && method == SOUP_METHOD_POST) {
                    SoupMessageHeaders* h = soup_server_message_get_request_headers(msg);
                    if (soup_message_headers_get_encoding(h) != SOUP_ENCODING_CONTENT_LENGTH)
                        respondText(msg, SOUP_STATUS_LENGTH_REQUIRED,
                                    "The offer must state its length.");
                    else if (soup_message_headers_get_content_length(h) >
                             static_cast<goffset>(self->setup.maxOfferBytes))
                        respondText(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE,
                                    "The offer is too large.");
                    return;
                }
                if (!WebPage::find(path) ||
                    (method != SOUP_METHOD_GET && method != SOUP_METHOD_HEAD))
                    respondText(msg, SOUP_STATUS_NOT_FOUND, "Not found.");
            },
            &s, nullptr);
        soup_server_add_handler(
            s.server, nullptr,
            [](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query,
               gpointer data) { static_cast<Impl*>(data)->handle(msg, path, query); },
            &s, nullptr);
        if (!soup_server_listen_all(s.server, s.setup.port, SOUP_SERVER_LISTEN_HTTPS, &error)) {
            started.set_value(std::string("cannot listen on tcp :") + std::to_string(s.setup.port) +
                              ": " + error->message);
            g_error_free(error);
            return;
        }
        if (s.setup.inbox) {
            GSource* replies = g_unix_fd_source_new(s.setup.inbox->replyFd(), G_IO_IN);
            g_source_set_callback(replies,
                                  G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer data) -> gboolean {
                                      static_cast<Impl*>(data)->sendReplies();
                                      return G_SOURCE_CONTINUE;
                                  }),
                                  &s, nullptr);
            g_source_attach(replies, s.context);
            g_source_unref(replies);
        }
        started.set_value({});
        // After the start is told, so that the main thread does not wait for
        // it: GStreamer's start (its plugin registry) and the certificate
        // that the first DTLS element of the process makes, together most
        // of a second, here before the first phone waits for them.
        // Requests that come meanwhile wait in the socket's queue.
        gst_init(nullptr, nullptr);
        if (GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr))
            gst_object_unref(dtls);
        g_main_loop_run(s.loop);
        for (auto i = s.peers.begin(); i != s.peers.end(); i = s.peers.begin())
            s.close(i->first);
        soup_server_disconnect(s.server);
        g_object_unref(s.server);
    });
    std::string error = result.get();
    if (!error.empty()) {
        impl->thread.join();
        pageAddress.clear();
    }
    return error;
}
