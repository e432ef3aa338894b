#pragma once

#include <string>

// The host page's secret: 24 random bytes (OpenSSL's RAND_bytes, 192 bits)
// as 32 characters of URL-safe base64, kept beside the page's certificate
// as host.key, readable by the user only. The host page's link carries it
// after the '#', which no browser sends to the server; the page sends it in
// a request header.
struct HostKey {
    static constexpr std::size_t textLength = 32;

    // Any thread but the audio thread (disk). The key kept in `dir` when it
    // is a well-formed key in a regular file of this user's (one left
    // readable by others is closed again), else a new one, written there.
    // With an empty `dir`, or one that cannot be written, a new key in
    // memory only; `error` tells why it could not be kept.
    static std::string ensure(const std::string& dir, std::string& error);
    // Any thread but the audio thread. A new key, replacing the one kept in
    // `dir` (`error` as above).
    static std::string renew(const std::string& dir, std::string& error);

    // A fresh random key.
    static std::string make();
    // Whether `text` is a key as make() makes them.
    static bool wellFormed(const std::string& text);
    // The file's path in `dir`.
    static std::string pathIn(const std::string& dir) { return dir + "/host.key"; }
};
