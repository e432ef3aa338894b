#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <libsoup/soup.h>

// The page's listening sockets and the life of each connection, in front of
// libsoup: this accepts the TCP connections itself, wraps each in TLS and
// hands it to the server (soup_server_accept_iostream), so that
// - an accept that fails (out of descriptors, say) pauses accepting for a
//   moment instead of ending it, and a full listen queue drains again as
//   soon as descriptors are free;
// - at most `maxConnections` are open; a connection beyond them is closed
//   at once;
// - a connection whose request (headers and body) has not come within
//   `requestWithin` of its start, or whose answer is not done within
//   `answeredWithin` of its request, is shut down;
// - every connection carries one request (the server, with no listener of
//   its own, closes it after the answer, and the answer says so): an idle
//   keep-alive connection is never left to libsoup, which does not notice
//   when its client closes one;
// - the one exception is an event stream (keepOpen): an answer that stays
//   open, written to a few times a second, for a client that its routes
//   let in.
// The web thread only (its context is the thread's default).
class ConnectionGuard {
  public:
    struct Limits {
        std::size_t maxConnections = 512;
        std::chrono::milliseconds requestWithin{10000};
        std::chrono::milliseconds answeredWithin{60000};
        std::chrono::milliseconds acceptPause{100}; // after a failed accept
    };

    ConnectionGuard(SoupServer* server, GTlsCertificate* certificate, GMainContext* context,
                    const Limits& limits);
    ~ConnectionGuard();
    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;

    // Listens on `port` of every IPv4 and IPv6 address (IPv6 where the
    // system has it). Returns an empty text, else why not.
    std::string listen(std::uint16_t port);

    // Web thread, from an early handler: answers `msg` with `status` and the
    // sentence, without reading its body, and closes the connection. (Once
    // an early handler has set a status, libsoup still reads the body before
    // it answers.)
    static void refuse(SoupServerMessage* msg, guint status, const std::string& sentence);

    // Web thread: lifts the answer's deadline of the connection that `msg`
    // came on, for an event stream that its routes opened after checking
    // the client (they bound how many they keep open; the stream ends when
    // either side ends it, and a client gone shows at the next write).
    void keepOpen(SoupServerMessage* msg);

    // The cap for a process whose soft descriptor limit is `limit`: at most
    // 512, and at most half the limit, the rest for the peers and the
    // program.
    static std::size_t capFor(std::uint64_t limit);

  private:
    struct Connection {
        GSocket* socket = nullptr; // owned by the TLS stream
        GSource* deadline = nullptr;
        bool requestRead = false;
        std::string key; // in byAddress
    };
    struct Listener {
        GSocket* socket = nullptr;
        GSource* source = nullptr; // while accepting
    };

    bool acceptFrom(Listener& listener);
    void admit(GSocket* socket);
    void watch(Listener& listener);
    void armDeadline(GIOStream* stream, Connection& c, std::chrono::milliseconds in);
    void requestRead(SoupServerMessage* msg);
    static void gone(gpointer self, GObject* stream);
    static std::string keyOf(GSocketAddress* address);

    SoupServer* server;
    GTlsCertificate* certificate;
    GMainContext* context;
    Limits limits;
    std::vector<Listener> listeners;
    GSource* resume = nullptr;
    std::map<GIOStream*, Connection> open;       // by their TLS stream
    std::map<std::string, GIOStream*> byAddress; // the client's address and port
    gulong readHandler = 0;
};
