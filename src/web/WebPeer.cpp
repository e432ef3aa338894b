/*
 * Answers one browser's WebRTC offer, then serves the data channel the browser opens. start()
 * holds the HTTP request back and gives the offer to webrtcbin; remoteSet, answered, addCandidate
 * and gatheringDone then run as tasks on the web thread, and a finished answer or a failure ends
 * the request through finishOffer. Callbacks on foreign threads post through Ref, so the
 * connection's changing state is handled on the web thread. Once the channel opens, the opening
 * deadline gives way to watchSilence. A peer ends by asking its owner to close its token, which
 * destroys it, so no member may be used after that call.
 */
#include "web/WebPeer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <netdb.h>

#include "net/ArrivalClock.h"
#include "web/WebIdentity.h"
#include "web/WebResponse.h"

namespace {

// Counted from the moment the answer is made. It also covers the case where no candidate comes at
// all, since settleCandidates starts no timer on an empty list.
constexpr guint gatherWaitMs = 1000; // the answer goes without the candidates still missing then
// The host candidates come together, long before the agent calls its
// gathering complete (about 200 ms): the answer goes once none has come for
// this long.
constexpr guint candidatesSettleMs = 25;

// Told on the channel, as text, while the receiver turns the phone away.
const char* const noFreeSinger =
    "All six singers are taken. You sing as soon as one of them stops.";
// In microseconds, the unit of g_get_monotonic_time.
constexpr gint64 refusalToldEveryUs = 1000000;

const char* const plainText = "text/plain; charset=utf-8";

} // namespace

// Each callback of webrtcbin, on its threads, hands its step to the web
// thread through the peer's Ref; the signals' user data is the peer, the
// promises' a Ref of their own (a promise may be answered after the peer
// is gone).
struct WebPeer::Signals {
    static WebPeer& peer(gpointer self) { return *static_cast<WebPeer*>(self); }

    // webrtcbin's thread: the offer is the remote description now (or was
    // refused); the answer follows.
    static void onRemoteSet(GstPromise* promise, gpointer ref) {
        // A promise can be replied to and still carry a failure: webrtcbin then puts an "error"
        // field into the reply. Both have to be checked, or a refused offer would go on to
        // create-answer.
        const bool ok = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED &&
                        !(gst_promise_get_reply(promise) &&
                          gst_structure_has_field(gst_promise_get_reply(promise), "error"));
        gst_promise_unref(promise);
        static_cast<const Ref*>(ref)->post([ok](WebPeer& p) { p.remoteSet(ok); });
    }

    // webrtcbin's thread: the answer is made; it becomes the local
    // description and waits on the web thread for the candidates.
    static void onAnswer(GstPromise* promise, gpointer ref) {
        GstWebRTCSessionDescription* answer = nullptr;
        const GstStructure* reply = gst_promise_get_reply(promise);
        // Without a usable reply the answer stays null, and answered() turns that into the 400 for
        // the browser.
        if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED && reply)
            gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer,
                              nullptr);
        // The description was copied out by gst_structure_get, so it outlives the promise and its
        // reply.
        gst_promise_unref(promise);
        // The description is owned by the task from here on: answered() frees it when the peer is
        // found, the second function when it is not. Just one of the two runs.
        static_cast<const Ref*>(ref)->post([answer](WebPeer& p) { p.answered(answer); },
                                           [answer] {
                                               if (answer)
                                                   gst_webrtc_session_description_free(answer);
                                           });
    }

    static void onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer self) {
        // The text is copied because the signal's string need not outlive this call, while the
        // task runs later on another thread.
        peer(self).ref().post(
            [mline, text = std::string(candidate)](WebPeer& p) { p.addCandidate(mline, text); });
    }

    static void onGatheringState(GObject* webrtc, GParamSpec*, gpointer self) {
        GstWebRTCICEGatheringState state{};
        // A notify signal carries no value, so the state is read back here. States other than
        // complete are dropped.
        g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
        if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE)
            peer(self).ref().post([](WebPeer& p) { p.gatheringDone(); });
    }

    static void onConnectionState(GObject* webrtc, GParamSpec*, gpointer self) {
        GstWebRTCPeerConnectionState state{};
        g_object_get(webrtc, "connection-state", &state, nullptr);
        // A merely disconnected state closes nothing here, as ICE may recover from it; with the
        // channel open, watchSilence ends the peer if nothing more is heard.
        if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ||
            state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED)
            peer(self).ref().post([](WebPeer& p) { p.setup.owner->close(p.setup.token); });
    }

    // Some GStreamer thread: the browser opened its channel.
    static void onDataChannel(GstElement*, GstWebRTCDataChannel* channel, gpointer self) {
        // Connected before the handover to the web thread, so that a channel closing in between is
        // noticed too.
        g_signal_connect(channel, "on-close", G_CALLBACK(onChannelClose), self);
        // This reference keeps the channel alive until the task runs. It then passes to the peer,
        // or is dropped by forget().
        g_object_ref(channel);
        // A channel the peer does not take (it is gone): its handler must not
        // outlive the peer.
        peer(self).ref().post([channel](WebPeer& p) { p.channelOpened(channel); },
                              [channel, self] { forget(channel, self); });
    }

    // webrtcbin's thread: a text message of the guest's page (its wishes;
    // the datagrams are binary and go by the probes).
    static void onMessageString(GstWebRTCDataChannel*, gchar* text, gpointer self) {
        // Checked before the copy, so an oversized message costs neither an allocation nor a task.
        // A text of exactly maxGuestText bytes still passes.
        if (!text || std::strlen(text) > maxGuestText)
            return;
        peer(self).ref().post(
            [message = std::string(text)](WebPeer& p) { p.setup.owner->guestSays(p, message); });
    }

    static void onChannelClose(GstWebRTCDataChannel*, gpointer self) {
        peer(self).ref().post([](WebPeer& p) { p.setup.owner->close(p.setup.token); });
    }

    // Web thread: a channel that no peer keeps.
    static void forget(GstWebRTCDataChannel* channel, gpointer self) {
        // Matches by user data, so it removes the handlers connected with this peer and leaves
        // GStreamer's own in place.
        g_signal_handlers_disconnect_by_data(channel, self);
        g_object_unref(channel);
    }
};

// The token is looked up when the task runs, not when it is posted, so a peer closed in the
// meantime is never touched. The posting thread needs no live peer either: the Ref is copied into
// the task.
void WebPeer::Ref::post(std::function<void(WebPeer&)> task, std::function<void()> gone) const {
    struct Task {
        Ref ref;
        std::function<void(WebPeer&)> run;
        std::function<void()> gone;
    };
    // The last argument deletes the Task after it has run, or when the context drops it without
    // running it.
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            const auto* t = static_cast<Task*>(data);
            if (WebPeer* p = t->ref.owner->find(t->ref.token))
                t->run(*p);
            else if (t->gone)
                t->gone();
            // One run per post; the source must not repeat.
            return G_SOURCE_REMOVE;
        },
        new Task{*this, std::move(task), std::move(gone)},
        [](gpointer data) { delete static_cast<Task*>(data); });
}

std::unique_ptr<WebPeer> WebPeer::make(const Setup& setup) {
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipeline || !webrtc) {
        if (pipeline)
            gst_object_unref(pipeline);
        return nullptr;
    }
    // The constructor is private, which std::make_unique could not reach. The peer takes over both
    // elements.
    return std::unique_ptr<WebPeer>(new WebPeer(setup, pipeline, webrtc));
}

// Wires everything up before the pipeline starts, so that no signal of webrtcbin is missed.
WebPeer::WebPeer(const Setup& s, GstElement* peerPipeline, GstElement* peerWebrtc)
    : setup(s), from(PhoneAddress::of(reinterpret_cast<const sockaddr*>(&s.from), s.fromLength)),
      pipeline(peerPipeline), webrtc(peerWebrtc), nickname(s.nickname),
      probes({s.inbox, s.token, s.from, s.fromLength, s.phoneId, s.opusPayload, s.nowMs}) {
    char host[1025] = {};
    // NI_NUMERICHOST keeps this from asking a name server, which would block the web thread. If
    // there is no address or it can't be converted, hostText stays empty.
    if (s.fromLength > 0 && getnameinfo(reinterpret_cast<const sockaddr*>(&s.from), s.fromLength,
                                        host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0)
        hostText = host;
    probes.attach(pipeline, webrtc);
    // The bin takes over the element's floating reference. From here webrtc lives as long as the
    // pipeline and is not unreferenced on its own.
    gst_bin_add(GST_BIN(pipeline), webrtc);
    // One transport carries audio and data channel together, and the jitter buffer adds no delay
    // of its own.
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", 0u,
                 nullptr);
    localCandidatesOnly(webrtc);
    g_signal_connect(webrtc, "on-data-channel", G_CALLBACK(Signals::onDataChannel), this);
    g_signal_connect(webrtc, "on-ice-candidate", G_CALLBACK(Signals::onIceCandidate), this);
    g_signal_connect(webrtc, "notify::ice-gathering-state", G_CALLBACK(Signals::onGatheringState),
                     this);
    g_signal_connect(webrtc, "notify::connection-state", G_CALLBACK(Signals::onConnectionState),
                     this);
}

void WebPeer::localCandidatesOnly(GstElement* webrtc) {
    // Host candidates only (no STUN or TURN server is set), over UDP; and
    // the loopback addresses too, which the ICE agent leaves out by itself.
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (!ice)
        return;
    // The properties depend on the installed GStreamer and libnice, and setting one that does not
    // exist logs a GLib warning, so each is looked up first.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp"))
        g_object_set(ice, "ice-tcp", FALSE, nullptr);
    // libnice asks the router for a port mapping by UPnP unless told not
    // to: SSDP searches to a multicast group, for every peer.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
        GObject* agent = nullptr;
        g_object_get(ice, "agent", &agent, nullptr);
        if (agent) {
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp"))
                g_object_set(agent, "upnp", FALSE, nullptr);
            g_object_unref(agent);
        }
    }
    gboolean added = FALSE;
    // Once an address is added by hand, libnice no longer gathers on all interfaces by itself. The
    // loopback address alone would therefore shut out the phones, and the computer's other
    // addresses have to follow.
    g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
    for (const std::string& address : WebIdentity::current().addresses)
        g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &added);
    g_object_unref(ice);
}

namespace {

// One media attribute set to value: the first of its name replaced, or
// added.
void setAttribute(GstSDPMedia* media, const char* key, const std::string& value) {
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i)
        if (g_strcmp0(gst_sdp_media_get_attribute(media, i)->key, key) == 0) {
            // The strings set here pass to the media with the replacement, so the attribute is not
            // cleared afterwards.
            GstSDPAttribute attribute{};
            gst_sdp_attribute_set(&attribute, key, value.c_str());
            gst_sdp_media_replace_attribute(media, i, &attribute);
            return;
        }
    gst_sdp_media_add_attribute(media, key, value.c_str());
}

} // namespace

// First sets the frame length, then finds the Opus payload number in the rtpmap lines and rewrites
// the fmtp of that number. For example, "111 minptime=10;useinbandfec=0" becomes "111
// minptime=10;useinbandfec=1;stereo=0;usedtx=0".
void WebPeer::askOpus(GstSDPMedia* media) {
    if (g_strcmp0(gst_sdp_media_get_media(media), "audio") != 0)
        return;
    // The browser's encoder takes its frame length from the answer's ptime,
    // and no frame longer than maxptime.
    setAttribute(media, "ptime", "10");
    setAttribute(media, "maxptime", "10");
    std::string payload;
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
        const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
        const char* space = a->value ? std::strchr(a->value, ' ') : nullptr;
        if (g_strcmp0(a->key, "rtpmap") == 0 && space &&
            g_ascii_strncasecmp(space + 1, "opus/", 5) == 0) {
            // The part before the space is the payload number: "111 opus/48000/2" gives "111".
            payload.assign(a->value, static_cast<std::size_t>(space - a->value));
            break;
        }
    }
    // Without Opus there is no fmtp to write; the ptime and maxptime set above remain.
    if (payload.empty())
        return;
    // The payload's fmtp, parameter by parameter, with ours set.
    const std::pair<const char*, const char*> ours[] = {
        {"useinbandfec", "1"}, {"stereo", "0"}, {"usedtx", "0"}};
    std::vector<std::string> kept;
    // The attribute count is one past the last index, so it serves as "not found" and ends the
    // loop as well.
    const guint none = gst_sdp_media_attributes_len(media);
    guint at = none;
    for (guint i = 0; i < none && at == none; ++i) {
        const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
        const std::string value = a->value ? a->value : "";
        // The space belongs to the comparison: without it payload 11 would also match the fmtp of
        // payload 111.
        if (g_strcmp0(a->key, "fmtp") != 0 || value.rfind(payload + " ", 0) != 0)
            continue;
        at = i;
        gchar** parameters = g_strsplit(value.c_str() + payload.size() + 1, ";", -1);
        for (gchar** p = parameters; *p; ++p) {
            const std::string parameter = g_strstrip(*p);
            // A parameter without "=" gives npos, and substr then takes the whole text as its
            // name.
            const std::string name = parameter.substr(0, parameter.find('='));
            const bool replaced = std::any_of(std::begin(ours), std::end(ours), [&](const auto& o) {
                return g_ascii_strcasecmp(o.first, name.c_str()) == 0;
            });
            // Ours are left out here and appended below, so none appears twice with different
            // values. Empty pieces, as after a trailing ";", go too.
            if (!parameter.empty() && !replaced)
                kept.push_back(parameter);
        }
        g_strfreev(parameters);
    }
    std::string value = payload + " ";
    for (const std::string& parameter : kept)
        value += parameter + ";";
    for (const auto& [name, v] : ours)
        value += std::string(name) + "=" + v + ";";
    // Drops the last ";". The loop over ours always leaves one.
    value.pop_back();
    if (at != none) {
        GstSDPAttribute attribute{};
        gst_sdp_attribute_set(&attribute, "fmtp", value.c_str());
        gst_sdp_media_replace_attribute(media, at, &attribute);
    } else
        gst_sdp_media_add_attribute(media, "fmtp", value.c_str());
}

WebPeer::~WebPeer() {
    // A paused request would otherwise never be answered. This comes first, while the peer is
    // still whole.
    if (pending)
        finishOffer(SOUP_STATUS_SERVICE_UNAVAILABLE, plainText,
                    "The receiver closed this connection; the page tries again.");
    // Stopping the pipeline joins its streaming threads, so no callback
    // with this peer runs after it (its timers go with it).
    gst_element_set_state(pipeline, GST_STATE_NULL);
    probes.detach();
    g_signal_handlers_disconnect_by_data(webrtc, this);
    // The channel has a reference of its own and may outlive the pipeline, so its handlers have to
    // go before the peer does.
    if (channel) {
        g_signal_handlers_disconnect_by_data(channel, this);
        g_object_unref(channel);
    }
    // Frees webrtcbin as well, which the bin owns.
    gst_object_unref(pipeline);
    if (answer)
        gst_sdp_message_free(answer);
    if (const std::uint64_t dropped = probes.otherIds())
        std::printf("%s: %llu datagrams of other phone ids dropped\n", who().c_str(),
                    static_cast<unsigned long long>(dropped));
}

void WebPeer::start(SoupServerMessage* msg, GstSDPMessage* offer,
                    std::chrono::milliseconds openWithin) {
    // Must come before the offer is handed over, since webrtcbin takes descriptions only once it
    // has been started.
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    openTimer.start(
        setup.context, static_cast<guint>(openWithin.count()),
        [](void* self) {
            auto* p = static_cast<WebPeer*>(self);
            p->setup.owner->close(p->setup.token);
        },
        this);
    // Paused, libsoup sends no response when the request handler returns; finishOffer resumes it.
    // The extra reference keeps the message valid until then.
    soup_server_message_pause(msg);
    pending = msg;
    g_object_ref(msg);
    // Takes over the offer, which is freed together with the description below.
    GstWebRTCSessionDescription* description =
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, offer);
    // The Ref is deleted with the promise, not with the peer, so a late reply still finds a valid
    // one.
    GstPromise* promise = gst_promise_new_with_change_func(
        Signals::onRemoteSet, new Ref(ref()), [](gpointer r) { delete static_cast<Ref*>(r); });
    g_signal_emit_by_name(webrtc, "set-remote-description", description, promise);
    gst_webrtc_session_description_free(description);
}

bool WebPeer::holdsId(std::int64_t nowMs) const {
    // heardMs has no meaning before the channel is open, so an opening peer holds its id
    // regardless; openTimer limits how long that can last.
    return !channel || nowMs - probes.heardMs() <= PhoneAddress::holdMs;
}

bool WebPeer::takeNickname(std::string& name) {
    if (nickname.empty())
        return false;
    name = std::move(nickname);
    // A moved-from string has no guaranteed content; clearing it makes the next call return false.
    nickname.clear();
    return true;
}

void WebPeer::reply(const DatagramInbox::Reply& reply) {
    if (!channel || reply.taken)
        return;
    if (reply.refused) {
        const gint64 now = g_get_monotonic_time();
        // Zero means nothing was told yet, so the first refusal goes out at once. With refusals at
        // 0, 0.4 and 1.0 s after it, the sentence is sent at 0 and at 1.0 s.
        if (refusalTold == 0 || now - refusalTold >= refusalToldEveryUs) {
            refusalTold = now;
            gst_webrtc_data_channel_send_string(channel, noFreeSinger);
        }
        return;
    }
    // Copies the bytes, so the caller's reply may go away while the channel still has them queued.
    GBytes* bytes = g_bytes_new(reply.bytes, sizeof reply.bytes);
    gst_webrtc_data_channel_send_data(channel, bytes);
    g_bytes_unref(bytes);
}

bool WebPeer::allowWish() {
    const gint64 now = g_get_monotonic_time();
    // A window opens with the first wish after the previous one has run out, not on a fixed beat.
    // Within it wishes 1 to 20 are taken and the 21st is refused.
    if (wishWindow == 0 || now - wishWindow >= 1000000) {
        wishWindow = now;
        wishes = 0;
    }
    return ++wishes <= wishesPerSecond;
}

void WebPeer::tell(const std::string& text) {
    if (channel)
        gst_webrtc_data_channel_send_string(channel, text.c_str());
    else
        untold = text;
}

void WebPeer::remoteSet(bool ok) {
    if (!ok) {
        // Answered before close(), so the browser gets this 400 and not the destructor's 503.
        if (pending)
            finishOffer(SOUP_STATUS_BAD_REQUEST, plainText,
                        "The receiver could not use this browser's offer.");
        setup.owner->close(setup.token);
        return;
    }
    GstPromise* promise = gst_promise_new_with_change_func(
        Signals::onAnswer, new Ref(ref()), [](gpointer r) { delete static_cast<Ref*>(r); });
    g_signal_emit_by_name(webrtc, "create-answer", nullptr, promise);
}

void WebPeer::answered(GstWebRTCSessionDescription* description) {
    if (!description) {
        if (pending) {
            finishOffer(SOUP_STATUS_BAD_REQUEST, plainText,
                        "The receiver could not answer this browser's offer.");
            setup.owner->close(setup.token);
        }
        return;
    }
    // No promise is passed: the result is not waited for. Setting the local description is what
    // starts the gathering of candidates.
    g_signal_emit_by_name(webrtc, "set-local-description", description, nullptr);
    // A copy is kept because candidates are added later and the description is freed here.
    gst_sdp_message_copy(description->sdp, &answer);
    gst_webrtc_session_description_free(description);
    gatherTimer.start(
        setup.context, gatherWaitMs,
        [](void* self) { static_cast<WebPeer*>(self)->answerIfReady(true); }, this);
    // Both calls cover what may have arrived by now: candidates already in the list start the
    // short wait, and a completed gathering sends the answer at once.
    settleCandidates();
    answerIfReady(false);
}

void WebPeer::addCandidate(guint mline, const std::string& text) {
    // Kept even after the answer has gone, where settleCandidates finds nothing pending and does
    // nothing.
    candidates.emplace_back(mline, text);
    settleCandidates();
}

void WebPeer::gatheringDone() {
    gathered = true;
    answerIfReady(false);
}

void WebPeer::channelOpened(GstWebRTCDataChannel* opened) {
    if (channel) {
        // A second channel: the peer keeps its first.
        Signals::forget(opened, this);
        return;
    }
    // Takes over the reference that onDataChannel added.
    channel = opened;
    g_signal_connect(channel, "on-message-string", G_CALLBACK(Signals::onMessageString), this);
    if (!untold.empty())
        gst_webrtc_data_channel_send_string(channel, untold.c_str());
    untold.clear();
    // The opening counts as a sign of life, so the silence is measured from now. It has to come
    // before watchSilence, which reads that time.
    probes.hear(ArrivalClock::milliseconds(ArrivalClock::nowSeconds()));
    openTimer.stop();
    watchSilence();
}

void WebPeer::watchSilence() {
    const std::int64_t silentMs =
        ArrivalClock::milliseconds(ArrivalClock::nowSeconds()) - probes.heardMs();
    const std::int64_t limitMs = setup.silentWithin.count();
    // The timer is not restarted for each datagram; it looks at the last time heard when it fires
    // and sleeps for the rest. With a limit of 10000 ms and 4000 ms of silence it looks again in
    // 6001 ms. The extra millisecond makes sure the limit is reached by then, and a negative
    // silence counts as 0.
    if (silentMs >= limitMs) {
        std::printf("%s silent for %lld s: connection closed\n", who().c_str(),
                    static_cast<long long>(limitMs / 1000));
        setup.owner->close(setup.token);
        return;
    }
    silenceTimer.start(
        setup.context, static_cast<guint>(limitMs - std::max<std::int64_t>(silentMs, 0)) + 1,
        [](void* self) { static_cast<WebPeer*>(self)->watchSilence(); }, this);
}

void WebPeer::settleCandidates() {
    if (!pending || !answer || candidates.empty())
        return;
    // Each new candidate puts the answer off again: with candidates at 5, 8 and 12 ms it goes at
    // about 37 ms, unless gathering completes or gatherTimer fires first.
    settleTimer.start(
        setup.context, candidatesSettleMs,
        [](void* self) { static_cast<WebPeer*>(self)->answerIfReady(true); }, this);
}

void WebPeer::answerIfReady(bool force) {
    // Several paths lead here: two timers, the end of gathering and answered(). The first to get
    // through clears pending, and the later ones stop at this line.
    if (!pending || !answer || (!gathered && !force))
        return;
    GstSDPMessage* sdp = nullptr;
    // The candidates go into a copy, leaving the kept answer as webrtcbin made it.
    gst_sdp_message_copy(answer, &sdp);
    for (const auto& [mline, candidate] : candidates) {
        // A candidate for a media section the answer does not have is left out, as there is
        // nowhere to put it.
        if (mline >= gst_sdp_message_medias_len(sdp))
            continue;
        // The library hands out a const pointer into the message; writing through it changes our
        // own copy.
        auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, mline));
        std::string value = candidate;
        // Some candidates come with the attribute's name in front. Its 10 characters are cut off,
        // or the line would read "a=candidate:candidate:...".
        if (value.rfind("candidate:", 0) == 0)
            value = value.substr(10);
        gst_sdp_media_add_attribute(media, "candidate", value.c_str());
    }
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
        auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, i));
        askOpus(media);
        // Tells the browser that no more candidates follow, since the answer is the only message
        // that carries them.
        gst_sdp_media_add_attribute(media, "end-of-candidates", "");
    }
    gchar* text = gst_sdp_message_as_text(sdp);
    gst_sdp_message_free(sdp);
    finishOffer(SOUP_STATUS_OK, "application/sdp", text);
    g_free(text);
}

// Needs a pending request, which each caller checks first. Clearing pending is what keeps a
// request from being answered twice.
void WebPeer::finishOffer(guint status, const char* type, std::string_view body) {
    WebResponse::set(pending, status, type, body);
    soup_server_message_unpause(pending);
    // Gives back the reference taken in start(), after the last use of the message.
    g_object_unref(pending);
    pending = nullptr;
    gatherTimer.stop();
    settleTimer.stop();
}
