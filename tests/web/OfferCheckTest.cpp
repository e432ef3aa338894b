// Which browser offers the server answers, and what it says of the others:
// the SDP's checks in their order, the Opus track's payload type, and the
// phone id of the offer's query.

#include "web/OfferCheck.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The pieces each end in CRLF, so the cases can join them in different orders. Order matters: in
// SDP an attribute belongs to the media section begun by the last m= line before it, or to the
// whole session when none has come yet.
const std::string session = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
const std::string credentials = "a=ice-ufrag:u001\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
                                "a=fingerprint:sha-256 4A:AD:B9:B1:3F:82:18:3B\r\n";
const std::string channel = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                            "c=IN IP4 0.0.0.0\r\na=mid:1\r\na=sctp-port:5000\r\n";
// A browser's audio section with Opus at `type` among its codecs.
std::string audio(const std::string& opusMap) {
    // The m= line lists 111 whatever opusMap says. The case that maps Opus to 96 and expects 96
    // thus shows that the number comes from the rtpmap line, not from this list.
    return "m=audio 9 UDP/TLS/RTP/SAVPF 9 111 0\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"
           "a=rtpmap:9 G722/8000\r\n" +
           opusMap + "a=rtpmap:0 PCMU/8000\r\n";
}

TEST(OfferCheck, AnswersAnOfferWithCredentialsAndADataChannelAndFindsItsOpusTrack) {
    struct Case {
        const char* what;
        std::string sdp;
        std::string fault; // empty: answered
        int opusPayload;
    };
    const std::string opus = audio("a=rtpmap:111 opus/48000/2\r\n");
    // Credentials must cover each media section, by standing in it or ahead of all of them. In
    // "one section without credentials" they follow the channel's m= line, so the audio section
    // has none and the offer is refused. "no media" lacks a data channel too, but the media fault
    // is the one told. "no data channel" carries Opus at 111 and still expects -1, as a refused
    // offer reports no payload type.
    const Case cases[] = {
        {"a data channel", session + channel + credentials, "", -1},
        {"the credentials for the whole session", session + credentials + channel, "", -1},
        {"an Opus track and a data channel", session + opus + credentials + channel + credentials,
         "", 111},
        {"Opus spelt otherwise",
         session + audio("a=rtpmap:96  OPUS/48000/2\r\n") + credentials + channel + credentials, "",
         96},
        {"audio without Opus",
         session + audio("a=rtpmap:111 opus/16000\r\n") + credentials + channel + credentials, "",
         -1},
        {"no SDP", "hello, receiver", "not an SDP offer", -1},
        {"nothing", "", "not an SDP offer", -1},
        {"no media", session + credentials, "no media in the offer", -1},
        {"no ICE user fragment",
         session + channel + "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=fingerprint:sha-256 4A\r\n",
         "the offer lacks ICE credentials or a DTLS fingerprint", -1},
        {"no ICE password", session + channel + "a=ice-ufrag:u001\r\na=fingerprint:sha-256 4A\r\n",
         "the offer lacks ICE credentials or a DTLS fingerprint", -1},
        {"no fingerprint",
         session + channel + "a=ice-ufrag:u001\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n",
         "the offer lacks ICE credentials or a DTLS fingerprint", -1},
        {"one section without credentials", session + opus + channel + credentials,
         "the offer lacks ICE credentials or a DTLS fingerprint", -1},
        {"no data channel", session + opus + credentials, "the offer has no data channel", -1},
        {"an application section that is no data channel",
         session + "m=application 9 UDP/TLS/RTP/SAVPF 100\r\n" + credentials,
         "the offer has no data channel", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OfferCheck check(c.sdp);
        EXPECT_EQ(check.fault(), c.fault);
        EXPECT_EQ(check.opusPayload(), c.opusPayload);
        // take() hands the message to the caller, who must free it; a refused offer gives null.
        GstSDPMessage* taken = check.take();
        EXPECT_EQ(taken != nullptr, c.fault.empty());
        if (taken) {
            EXPECT_GE(gst_sdp_message_medias_len(taken), 1u);
            gst_sdp_message_free(taken);
        }
        EXPECT_EQ(check.take(), nullptr); // handed over once
    }
}

TEST(OfferCheck, APhoneIdIsOneToSixteenHexDigitsAndNotZero) {
    struct Case {
        const char* text;
        bool valid;
        std::uint64_t id;
    };
    // Digits are read as hex, so "77" is 0x77, which is 119. Sixteen digits fill 64 bits exactly
    // and a seventeenth is refused. Leading zeros count towards the sixteen, and zero is refused
    // however many digits spell it.
    const Case cases[] = {
        {"1", true, 1},
        {"77", true, 0x77},
        {"ABCdef", true, 0xabcdef},
        {"ffffffffffffffff", true, 0xffffffffffffffffull},
        {"0000000000000001", true, 1},
        {nullptr, false, 0},
        {"", false, 0},
        {"0", false, 0},
        {"0000", false, 0},
        {"12345678901234567", false, 0},
        {"12g", false, 0},
        {"-1", false, 0},
        {" 1", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(none)");
        std::uint64_t id = 0;
        EXPECT_EQ(OfferCheck::phoneId(c.text, id), c.valid);
        // A refused text is checked by the return value alone; what id then holds is left open.
        if (c.valid) {
            EXPECT_EQ(id, c.id);
        }
    }
}

} // namespace
