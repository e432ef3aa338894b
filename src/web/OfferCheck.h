#pragma once

#include <cstdint>
#include <string>

#include <gst/sdp/sdp.h>

// What makes a browser's offer one this server can answer: a phone id in
// its query, and an SDP whose every media section has ICE credentials and
// a DTLS fingerprint (its own or the session's) and one of whose sections
// is a data channel over DTLS and SCTP. The SDP is parsed once, here. Any
// thread (it shares nothing).
class OfferCheck {
  public:
    explicit OfferCheck(const std::string& sdp);
    ~OfferCheck();
    OfferCheck(const OfferCheck&) = delete;
    OfferCheck& operator=(const OfferCheck&) = delete;

    // Empty when the offer can be answered, else what is wrong with it
    // ("the offer has no data channel").
    const std::string& fault() const { return why; }
    // The payload type of Opus (48 kHz) in the offer's audio section, -1
    // without one (or with a fault).
    int opusPayload() const { return opus; }
    // The parsed offer, handed over: the caller frees it. Null with a fault.
    GstSDPMessage* take();

    // The phone id an offer's query names: 1 to 16 hex digits, not zero.
    static bool phoneId(const char* text, std::uint64_t& id);

  private:
    std::string why;
    GstSDPMessage* message = nullptr;
    int opus = -1;
};
