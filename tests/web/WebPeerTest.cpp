// A peer's ICE agent gathers host candidates and nothing else: no TCP, and
// no UPnP port mapping (whose SSDP searches would go to a multicast group
// beyond the computer for every peer).

#include "web/WebPeer.h"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
// GLib's own constructor, at the start of the process, keeps a buffer of
// 16 KiB that the leak checker counts once webrtcbin's plugin is loaded;
// it is no leak of ours. Only this test program, which makes nothing but
// a webrtcbin, leaves GLib's allocations out of the count.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libglib-2.0.so";
}
#endif

namespace {

TEST(WebPeer, TheIceAgentAsksNoRouterForAPortMapping) {
    gst_init(nullptr, nullptr);
    GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!webrtc)
        GTEST_SKIP() << "needs GStreamer's webrtcbin";
    gst_object_ref_sink(webrtc);
    WebPeer::localCandidatesOnly(webrtc);
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    ASSERT_NE(ice, nullptr);
    GObject* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    ASSERT_NE(agent, nullptr);
    gboolean upnp = TRUE, tcp = TRUE, udp = FALSE;
    g_object_get(agent, "upnp", &upnp, "ice-tcp", &tcp, "ice-udp", &udp, nullptr);
    EXPECT_FALSE(upnp);
    EXPECT_FALSE(tcp);
    EXPECT_TRUE(udp);
    gchar* stun = nullptr;
    g_object_get(webrtc, "stun-server", &stun, nullptr);
    EXPECT_EQ(stun, nullptr);
    g_free(stun);
    g_object_unref(agent);
    g_object_unref(ice);
    gst_object_unref(webrtc);
}

// The answer asks the browser's Opus encoder for 10 ms frames and no longer,
// in-band FEC, mono and no DTX: in the Opus payload's fmtp (whichever its
// number, with what else it says kept, or added where the answer has none),
// and only in audio.
TEST(WebPeer, TheAnswerAsksForShortMonoOpusFramesWithFec) {
    struct Case {
        const char* media;
        const char* attributes;
        const char* ptime;
        const char* fmtp; // the Opus payload's, null: none
    } const cases[] = {
        {"audio", "rtpmap=111 opus/48000/2|fmtp=111 minptime=10;useinbandfec=0;stereo=1", "10",
         "111 minptime=10;useinbandfec=1;stereo=0;usedtx=0"},
        {"audio", "ptime=20|rtpmap=96 OPUS/48000/2|rtpmap=97 telephone-event/48000|fmtp=97 0-15",
         "10", "96 useinbandfec=1;stereo=0;usedtx=0"},
        {"audio", "rtpmap=0 PCMU/8000", "10", nullptr},
        {"application", "sctp-port=5000", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        GstSDPMedia* media = nullptr;
        gst_sdp_media_new(&media);
        gst_sdp_media_set_media(media, c.media);
        gchar** attributes = g_strsplit(c.attributes, "|", -1);
        for (gchar** a = attributes; *a; ++a) {
            gchar** pair = g_strsplit(*a, "=", 2);
            gst_sdp_media_add_attribute(media, pair[0], pair[1]);
            g_strfreev(pair);
        }
        g_strfreev(attributes);
        WebPeer::askOpus(media);
        SCOPED_TRACE(c.attributes);
        EXPECT_STREQ(gst_sdp_media_get_attribute_val(media, "ptime"), c.ptime);
        EXPECT_STREQ(gst_sdp_media_get_attribute_val(media, "maxptime"), c.ptime);
        const char* fmtp = nullptr;
        int ptimes = 0;
        for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
            const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
            ptimes += g_strcmp0(a->key, "ptime") == 0;
            if (g_strcmp0(a->key, "fmtp") == 0 && !g_str_has_prefix(a->value, "97 "))
                fmtp = a->value;
        }
        EXPECT_EQ(ptimes, c.ptime ? 1 : 0);
        EXPECT_STREQ(fmtp, c.fmtp);
        gst_sdp_media_free(media);
    }
}

} // namespace
