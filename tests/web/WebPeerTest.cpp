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

} // namespace
