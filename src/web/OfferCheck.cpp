/*
 * Parses an offer once in the constructor and checks its media sections before keeping it. faultOf
 * fills the fault text, and only a message without a fault stays held, with its Opus payload type
 * read from it. From then on the object owns the message until take hands it over or the
 * destructor frees it. phoneId works on its own, without an object.
 */
#include "web/OfferCheck.h"

#include <cstdlib>
#include <cstring>

namespace {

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
            // A map such as 111 opus/48000/2 gives type 111 and leaves end at the space. Ten
            // characters are compared, so the channel count after them doesn't matter. Without a
            // leading number, end equals map and the entry is passed over.
            if (end != map && type >= 0 && type < 128 &&
                g_ascii_strncasecmp(end + std::strspn(end, " "), "opus/48000", 10) == 0)
                return static_cast<int>(type);
        }
    }
    return -1;
}

// Empty when `message` can be answered, else what is wrong.
std::string faultOf(const GstSDPMessage* message) {
    if (gst_sdp_message_medias_len(message) == 0)
        return "no media in the offer";
    const auto has = [message](const GstSDPMedia* m, const char* key) {
        return gst_sdp_media_get_attribute_val(m, key) ||
               gst_sdp_message_get_attribute_val(message, key);
    };
    bool channel = false;
    for (guint i = 0; i < gst_sdp_message_medias_len(message); ++i) {
        const GstSDPMedia* m = gst_sdp_message_get_media(message, i);
        if (!has(m, "ice-ufrag") || !has(m, "ice-pwd") || !has(m, "fingerprint"))
            return "the offer lacks ICE credentials or a DTLS fingerprint";
        const char* media = gst_sdp_media_get_media(m);
        const char* proto = gst_sdp_media_get_proto(m);
        if (media && proto && std::strcmp(media, "application") == 0 && std::strstr(proto, "SCTP"))
            channel = true;
    }
    return channel ? std::string() : "the offer has no data channel";
}

} // namespace

OfferCheck::OfferCheck(const std::string& sdp) {
    if (sdp.rfind("v=0", 0) != 0) {
        why = "not an SDP offer";
        return;
    }
    gst_sdp_message_new_from_text(sdp.c_str(), &message);
    why = message ? faultOf(message) : "no media in the offer";
    if (!why.empty()) {
        if (message)
            gst_sdp_message_free(message);
        // Cleared so that the destructor doesn't free it again and take returns null.
        message = nullptr;
        return;
    }
    opus = opusPayloadType(message);
}

OfferCheck::~OfferCheck() {
    if (message)
        gst_sdp_message_free(message);
}

GstSDPMessage* OfferCheck::take() {
    GstSDPMessage* taken = message;
    message = nullptr;
    return taken;
}

bool OfferCheck::phoneId(const char* text, std::uint64_t& id) {
    if (!text)
        return false;
    const std::size_t length = std::strlen(text);
    if (length == 0 || length > 16)
        return false;
    // Sixteen hex digits are 64 bits, so the shifts below lose none. A bad digit returns false
    // with id already partly filled; a null text or bad length leaves it untouched.
    id = 0;
    for (const char* c = text; *c; ++c) {
        const int digit = g_ascii_xdigit_value(*c);
        if (digit < 0)
            return false;
        id = id << 4 | static_cast<std::uint64_t>(digit);
    }
    return id != 0;
}
