#include "web/PeerProbes.h"

#include <cstdio>
#include <cstring>
#include <netdb.h>

#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sctp/sctpreceivemeta.h>

#include "net/ArrivalClock.h"
#include "net/DatagramInbox.h"
#include "net/StreamDatagram.h"

namespace {

// The data channel's payload protocol for binary messages (RFC 8831).
constexpr guint32 binaryPpid = 53;

} // namespace

struct PeerProbes::Hooks {
    // Streaming thread (sctpdec's, of the channel's stream): one message of
    // the browser's data channel, stamped at once. A binary one is an app
    // datagram and goes to the inbox here, without the stack's hand-over of
    // every message to webrtcbin's own thread and a signal there; the
    // channel's control messages (its opening) go on to webrtcbin.
    static GstPadProbeReturn onChannelMessage(GstPad*, GstPadProbeInfo* info, gpointer self) {
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        const GstSctpReceiveMeta* meta =
            buffer ? gst_sctp_buffer_get_receive_meta(buffer) : nullptr;
        if (!meta || meta->ppid != binaryPpid)
            return GST_PAD_PROBE_OK;
        const double arrival = ArrivalClock::nowSeconds();
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            static_cast<PeerProbes*>(self)->channelMessage(map.data, map.size, arrival);
            gst_buffer_unmap(buffer, &map);
        }
        return GST_PAD_PROBE_DROP;
    }

    // Streaming thread (the one that decrypts the peer's packets): the Opus
    // track's RTP packets, stamped at once and decoded as they leave the RTP
    // session, which has counted them (so the receiver's reports still tell
    // the browser what was lost, which its FEC follows). What would come
    // after it never sees them: the retransmission and redundancy decoders,
    // the packet store, the SSRC demuxer and the jitter buffer with its
    // thread and timers; no jitter buffering of the stack's own (the
    // singer's does that).
    static GstPadProbeReturn onRtp(GstPad*, GstPadProbeInfo* info, gpointer self) {
        const double arrival = ArrivalClock::nowSeconds();
        auto* p = static_cast<PeerProbes*>(self);
        if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info))
            return p->decodeOpus(buffer, arrival) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        bool all = list != nullptr;
        for (guint i = 0; list && i < gst_buffer_list_length(list); ++i)
            all = p->decodeOpus(gst_buffer_list_get(list, i), arrival) && all;
        return all ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
    }

    // Any thread: sctpdec made the pad of a channel's stream.
    static void onStreamPad(GstElement*, GstPad* pad, gpointer self) {
        if (GST_PAD_DIRECTION(pad) == GST_PAD_SRC)
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, onChannelMessage, self, nullptr);
    }

    // Any thread: the RTP session made its pads for the received stream.
    static void onSessionPad(GstElement*, GstPad* pad, gpointer self) {
        if (std::strcmp(GST_PAD_NAME(pad), "recv_rtp_src") == 0)
            gst_pad_add_probe(pad,
                              static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                           GST_PAD_PROBE_TYPE_BUFFER_LIST),
                              onRtp, self, nullptr);
    }

    // The queue's thread: the queue has passed a packet on, so the stream's
    // start and segment are downstream already.
    static GstPadProbeReturn onQueued(GstPad*, GstPadProbeInfo*, gpointer self) {
        static_cast<PeerProbes*>(self)->queueFlowed.store(true);
        return GST_PAD_PROBE_REMOVE;
    }

    // The ICE source's streaming thread: every packet from the browser,
    // before webrtcbin's queue in front of the decryption. Once packets flow
    // and the queue holds none, they go to the decryption on this thread,
    // past the queue: one thread fewer to wake for every packet, and the
    // queue (which only keeps packets while the stack is not ready for them)
    // stays empty.
    static GstPadProbeReturn onReceived(GstPad*, GstPadProbeInfo* info, gpointer self) {
        auto* p = static_cast<PeerProbes*>(self);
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

    // Any thread: an element inside the peer's webrtcbin. The probes go on
    // the receive queue's two sides, on the RTP session's output (for an
    // Opus track) and on the SCTP decoder's streams.
    static void onElementAdded(GstBin*, GstBin*, GstElement* element, gpointer self) {
        auto* p = static_cast<PeerProbes*>(self);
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
    // track, whose packets stop at the RTP session's output; whatever comes
    // is let go.
    static void onPadAdded(GstElement*, GstPad* pad, gpointer self) {
        auto* p = static_cast<PeerProbes*>(self);
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
            return;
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
};

namespace {

std::string nameOf(const PeerProbes::Setup& setup) {
    char host[NI_MAXHOST] = {};
    if (setup.fromLength == 0 ||
        getnameinfo(reinterpret_cast<const sockaddr*>(&setup.from), setup.fromLength, host,
                    sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
        std::strcpy(host, "?");
    char id[17];
    std::snprintf(id, sizeof id, "%llx", static_cast<unsigned long long>(setup.phoneId));
    return std::string("browser phone ") + id + " from " + host;
}

} // namespace

PeerProbes::PeerProbes(const Setup& s) : setup(s), name(nameOf(s)), heard(s.heardMs) {
    if (setup.opusPayload >= 0)
        opus = std::make_unique<OpusFrames>(setup.phoneId);
}

PeerProbes::~PeerProbes() {
    if (afterQueue)
        gst_object_unref(afterQueue);
}

void PeerProbes::attach(GstElement* peerPipeline, GstElement* peerWebrtc) {
    pipeline = peerPipeline;
    webrtc = peerWebrtc;
    g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(Hooks::onElementAdded), this);
    g_signal_connect(webrtc, "pad-added", G_CALLBACK(Hooks::onPadAdded), this);
}

void PeerProbes::detach() {
    g_signal_handlers_disconnect_by_data(pipeline, this);
    g_signal_handlers_disconnect_by_data(webrtc, this);
}

void PeerProbes::channelMessage(const unsigned char* bytes, std::size_t length, double arrival) {
    std::uint64_t id = 0;
    if (length >= StreamDatagram::headerSize)
        for (std::size_t i = 0; i < 8; ++i)
            id = id << 8 | bytes[StreamDatagram::phoneIdOffset + i];
    if (id != setup.phoneId) {
        if (foreign.fetch_add(1, std::memory_order_relaxed) == 0)
            std::printf("%s sends datagrams of other phone ids: dropped\n", name.c_str());
        return;
    }
    push(bytes, length, arrival, true);
}

// The decoded Opus frames want no 4-byte reply: their page takes its round
// trip from the stack's statistics (a refusal still reaches it).
void PeerProbes::push(const unsigned char* bytes, std::size_t length, double arrival, bool reply) {
    hear(ArrivalClock::milliseconds(arrival));
    if (setup.inbox)
        setup.inbox->push(setup.token, bytes, length,
                          reinterpret_cast<const sockaddr*>(&setup.from), setup.fromLength, arrival,
                          reply);
}

bool PeerProbes::decodeOpus(GstBuffer* buffer, double arrival) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp))
        return false;
    const bool ours = gst_rtp_buffer_get_payload_type(&rtp) == setup.opusPayload;
    struct Packet {
        PeerProbes* probes;
        double arrival;
    } packet{this, arrival};
    if (ours)
        opus->packet(
            gst_rtp_buffer_get_seq(&rtp), gst_rtp_buffer_get_timestamp(&rtp),
            static_cast<const unsigned char*>(gst_rtp_buffer_get_payload(&rtp)),
            gst_rtp_buffer_get_payload_len(&rtp),
            [](void* self, const unsigned char* datagram, std::size_t length) {
                const auto* k = static_cast<const Packet*>(self);
                k->probes->push(datagram, length, k->arrival, false);
            },
            &packet);
    gst_rtp_buffer_unmap(&rtp);
    return ours;
}
