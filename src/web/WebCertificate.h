#pragma once

#include <string>

#include "web/WebIdentity.h"

// The page's self-signed certificate and its key, kept in the settings
// directory as web.crt and web.key (the key readable by the user only).
// Browsers give the microphone only to a secure page; a phone's browser
// warns once about a certificate that no authority signed.
struct WebCertificate {
    std::string certificatePem;
    std::string keyPem;

    // Any thread but the audio thread (disk). The certificate in `dir` when
    // it names exactly `identity`'s names and is not near its end, else a
    // new one (P-256 key, valid 825 days), written there. With an empty
    // `dir`, or one that cannot be written, a new one in memory only.
    // `error` tells why the files could not be kept; the pair is always made.
    static WebCertificate ensure(const std::string& dir, const WebIdentity& identity,
                                 std::string& error);
    // The subject alternative names the certificate of `identity` carries,
    // sorted: "DNS:<name>", "IP:<address>".
    static std::string namesOf(const WebIdentity& identity);
    // The same list read from a certificate in PEM; empty when unreadable.
    static std::string namesIn(const std::string& certificatePem);
};
