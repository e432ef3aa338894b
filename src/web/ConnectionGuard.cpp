/*
 * Accepts TLS clients on its own sockets and bounds how long a connection may take, while libsoup
 * speaks HTTP on it. Each accepted socket is wrapped, recorded and given a deadline before the
 * server gets it; the server's request-read signal then swaps that deadline for the answer's. One
 * map holds the state by stream, the other finds the stream from a message's remote address. A
 * weak reference clears both when the stream dies, and the cap counts the streams still recorded.
 */
#include "web/ConnectionGuard.h"

#include <algorithm>
#include <netinet/in.h>

namespace {

// Data for a deadline timer. The stream is only a key to look up in `open`, so a stale pointer is
// never followed.
struct Tick {
    ConnectionGuard* guard;
    GIOStream* stream;
};

} // namespace

// The certificate is referenced, but the server and the context are kept as plain pointers and
// must outlive the guard, whose destructor still disconnects from the server.
ConnectionGuard::ConnectionGuard(SoupServer* soup, GTlsCertificate* pair, GMainContext* loop,
                                 const Limits& given)
    : server(soup), certificate(G_TLS_CERTIFICATE(g_object_ref(pair))), context(loop),
      limits(given) {
    readHandler = g_signal_connect(server, "request-read",
                                   G_CALLBACK(+[](SoupServer*, SoupServerMessage* msg, gpointer g) {
                                       static_cast<ConnectionGuard*>(g)->requestRead(msg);
                                   }),
                                   this);
}

// Whatever could still call back with `this` is undone here: the signal handler, the sources and
// the weak references. The weak references matter because the server may hold streams longer than
// the guard lives.
ConnectionGuard::~ConnectionGuard() {
    g_signal_handler_disconnect(server, readHandler);
    if (resume) {
        g_source_destroy(resume);
        g_source_unref(resume);
    }
    for (Listener& l : listeners) {
        if (l.source) {
            g_source_destroy(l.source);
            g_source_unref(l.source);
        }
        g_socket_close(l.socket, nullptr);
        g_object_unref(l.socket);
    }
    for (auto& [stream, c] : open) {
        if (c.deadline) {
            g_source_destroy(c.deadline);
            g_source_unref(c.deadline);
        }
        g_object_weak_unref(G_OBJECT(stream), gone, this);
    }
    g_object_unref(certificate);
}

std::size_t ConnectionGuard::capFor(std::uint64_t limit) {
    // The minimum is taken in 64 bits, so a huge (unlimited) value is not cut by the cast: 256
    // gives 128, 1024 and above give 512.
    return static_cast<std::size_t>(std::min<std::uint64_t>(512, limit / 2));
}

std::string ConnectionGuard::listen(std::uint16_t port) {
    std::string fault;
    // IPv4 comes first, so its failure returns before any listener is stored; a failed IPv6 is
    // passed over.
    for (const bool v6 : {false, true}) {
        GError* error = nullptr;
        const GSocketFamily family = v6 ? G_SOCKET_FAMILY_IPV6 : G_SOCKET_FAMILY_IPV4;
        GSocket* s = g_socket_new(family, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error);
        GInetAddress* any = g_inet_address_new_any(family);
        GSocketAddress* address = g_inet_socket_address_new(any, port);
        g_object_unref(any);
        bool ok = s != nullptr;
        // A dual-stack IPv6 socket would claim the IPv4 port too and collide with the socket bound
        // just before.
        if (ok && v6)
            g_socket_set_option(s, IPPROTO_IPV6, IPV6_V6ONLY, 1, nullptr);
        if (ok) {
            // acceptFrom ends its loop on "would block"; a blocking socket would hold up the whole
            // context there.
            g_socket_set_blocking(s, FALSE);
            g_socket_set_listen_backlog(s, 128);
            ok = g_socket_bind(s, address, TRUE, &error) && g_socket_listen(s, &error);
        }
        g_object_unref(address);
        if (!ok) {
            // The IPv4 socket is the one that must be there.
            if (!v6)
                fault = error ? error->message : "no socket";
            if (error)
                g_error_free(error);
            if (s)
                g_object_unref(s);
            if (!v6)
                return fault;
            continue;
        }
        listeners.push_back({s, nullptr});
    }
    for (Listener& l : listeners)
        watch(l);
    return {};
}

void ConnectionGuard::watch(Listener& l) {
    l.source = g_socket_create_source(l.socket, G_IO_IN, nullptr);
    struct Which {
        ConnectionGuard* guard;
        std::size_t index;
    };
    // The callback finds its listener by index, so `l` must be an element of `listeners` for the
    // subtraction to hold.
    auto* which = new Which{this, static_cast<std::size_t>(&l - listeners.data())};
    g_source_set_callback(l.source,
                          G_SOURCE_FUNC(+[](GSocket*, GIOCondition, gpointer data) -> gboolean {
                              auto* w = static_cast<Which*>(data);
                              return w->guard->acceptFrom(w->guard->listeners[w->index])
                                         ? G_SOURCE_CONTINUE
                                         : G_SOURCE_REMOVE;
                          }),
                          which, [](gpointer data) { delete static_cast<Which*>(data); });
    g_source_attach(l.source, context);
}

// Takes what the listen queue holds. After a failed accept (no descriptor
// left, say) the listener rests for a moment, as the queue stays readable
// and the failure would repeat at once; then it goes on.
bool ConnectionGuard::acceptFrom(Listener& l) {
    // At most 64 accepts per call let other sources on the context run; if the queue still holds
    // more, the source fires again.
    for (int n = 0; n < 64; ++n) {
        GError* error = nullptr;
        GSocket* s = g_socket_accept(l.socket, nullptr, &error);
        if (s) {
            if (open.size() >= limits.maxConnections) {
                g_socket_close(s, nullptr);
                g_object_unref(s);
            } else {
                admit(s);
            }
            continue;
        }
        const bool wouldBlock = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
        g_error_free(error);
        if (wouldBlock)
            return true;
        // Returning false removes the source from the context; here the guard drops its own
        // reference, and the null marks this listener as resting.
        g_source_unref(l.source);
        l.source = nullptr;
        // One timer serves all listeners: a second one that fails during the pause resumes
        // together with the first.
        if (!resume) {
            resume = g_timeout_source_new(static_cast<guint>(limits.acceptPause.count()));
            g_source_set_callback(
                resume,
                +[](gpointer g) -> gboolean {
                    auto* self = static_cast<ConnectionGuard*>(g);
                    g_source_unref(self->resume);
                    self->resume = nullptr;
                    for (Listener& each : self->listeners)
                        if (!each.source)
                            self->watch(each);
                    return G_SOURCE_REMOVE;
                },
                this, nullptr);
            g_source_attach(resume, context);
        }
        return false;
    }
    return true;
}

// Takes over the reference to `s`. Without both addresses, or if the TLS stream cannot be made,
// releasing `base` is what closes the socket.
void ConnectionGuard::admit(GSocket* s) {
    GSocketAddress* local = g_socket_get_local_address(s, nullptr);
    GSocketAddress* remote = g_socket_get_remote_address(s, nullptr);
    GSocketConnection* base = g_socket_connection_factory_create_connection(s);
    g_object_unref(s); // the connection holds it
    GError* error = nullptr;
    // A server that asks for no client certificate needs no trust store:
    // with none named, the system's (megabytes) is loaded.
    GIOStream* tls =
        local && remote ? G_IO_STREAM(g_initable_new(
                              g_tls_backend_get_server_connection_type(g_tls_backend_get_default()),
                              nullptr, &error, "base-io-stream", base, "certificate", certificate,
                              "database", nullptr, nullptr))
                        : nullptr;
    g_object_unref(base);
    if (tls) {
        // The entry, the weak reference and the deadline come before the hand-over, so a stream
        // that the server refuses or drops at once is still cleared by `gone`. The TLS handshake
        // counts against this first deadline as well.
        Connection& c = open[tls];
        c.socket = s;
        c.key = keyOf(remote);
        byAddress[c.key] = tls;
        g_object_weak_ref(G_OBJECT(tls), gone, this);
        armDeadline(tls, c, limits.requestWithin);
        if (!soup_server_accept_iostream(server, tls, local, remote, &error))
            g_io_stream_close(tls, nullptr, nullptr);
        g_object_unref(tls); // the server's now; `gone` when it lets go
    }
    if (error)
        g_error_free(error);
    if (local)
        g_object_unref(local);
    if (remote)
        g_object_unref(remote);
}

// Replaces the connection's deadline, so at most one is in force. With the default limits, a
// request read 3 s after the start moves the end from 10 s to 63 s.
void ConnectionGuard::armDeadline(GIOStream* stream, Connection& c, std::chrono::milliseconds in) {
    if (c.deadline) {
        g_source_destroy(c.deadline);
        g_source_unref(c.deadline);
    }
    c.deadline = g_timeout_source_new(static_cast<guint>(in.count()));
    g_source_set_callback(
        c.deadline,
        +[](gpointer data) -> gboolean {
            auto* t = static_cast<Tick*>(data);
            auto i = t->guard->open.find(t->stream);
            if (i != t->guard->open.end()) {
                // A fired timer clears its own field, so keepOpen, `gone` and the destructor do
                // not release it again.
                g_source_unref(i->second.deadline);
                i->second.deadline = nullptr;
                // The server sees the end of its stream and lets the
                // connection go (and with it the descriptor).
                g_socket_shutdown(i->second.socket, TRUE, TRUE, nullptr);
            }
            return G_SOURCE_REMOVE;
        },
        new Tick{this, stream}, [](gpointer data) { delete static_cast<Tick*>(data); });
    g_source_attach(c.deadline, context);
}

// The request's headers and body have come: from now on the answer's time.
void ConnectionGuard::requestRead(SoupServerMessage* msg) {
    auto i = byAddress.find(keyOf(soup_server_message_get_remote_address(msg)));
    if (i == byAddress.end())
        return;
    auto c = open.find(i->second);
    if (c == open.end() || c->second.requestRead)
        return;
    c->second.requestRead = true;
    armDeadline(c->first, c->second, limits.answeredWithin);
}

// Call this after the request has been read: requestRead would otherwise arm a new deadline over
// the lifted one. A deadline that has already fired is null and leaves nothing to lift.
void ConnectionGuard::keepOpen(SoupServerMessage* msg) {
    auto i = byAddress.find(keyOf(soup_server_message_get_remote_address(msg)));
    if (i == byAddress.end())
        return;
    auto c = open.find(i->second);
    if (c == open.end() || !c->second.deadline)
        return;
    g_source_destroy(c->second.deadline);
    g_source_unref(c->second.deadline);
    c->second.deadline = nullptr;
}

void ConnectionGuard::gone(gpointer self, GObject* stream) {
    auto* g = static_cast<ConnectionGuard*>(self);
    auto i = g->open.find(reinterpret_cast<GIOStream*>(stream));
    if (i == g->open.end())
        return;
    if (i->second.deadline) {
        g_source_destroy(i->second.deadline);
        g_source_unref(i->second.deadline);
    }
    // A later connection from the same address and port may have taken over the entry; it is
    // erased only while it still names this stream.
    if (auto a = g->byAddress.find(i->second.key); a != g->byAddress.end() && a->second == i->first)
        g->byAddress.erase(a);
    g->open.erase(i);
}

// The key is the native socket address as raw bytes, port included, so two clients behind one
// address stay apart.
std::string ConnectionGuard::keyOf(GSocketAddress* address) {
    if (!address)
        return {};
    const gssize size = g_socket_address_get_native_size(address);
    std::string key(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    if (key.empty() || !g_socket_address_to_native(address, key.data(), key.size(), nullptr))
        return {};
    return key;
}

void ConnectionGuard::refuse(SoupServerMessage* msg, guint status, const std::string& sentence) {
    struct Answer {
        GIOStream* stream;
        std::string bytes;
    };
    auto* a = new Answer{soup_server_message_steal_connection(msg), {}};
    a->bytes = "HTTP/1.1 " + std::to_string(status) + " " + soup_status_get_phrase(status) +
               "\r\nServer: Tunvoy\r\nContent-Type: text/plain; charset=utf-8\r\n"
               "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
               "Connection: close\r\nContent-Length: " +
               std::to_string(sentence.size()) + "\r\n\r\n" + sentence;
    if (!a->stream) {
        delete a;
        return;
    }
    // The call does not copy the bytes, so they live in the heap Answer until the write ends.
    g_output_stream_write_all_async(
        g_io_stream_get_output_stream(a->stream), a->bytes.data(), a->bytes.size(),
        G_PRIORITY_DEFAULT, nullptr,
        +[](GObject* out, GAsyncResult* result, gpointer data) {
            auto* answer = static_cast<Answer*>(data);
            g_output_stream_write_all_finish(G_OUTPUT_STREAM(out), result, nullptr, nullptr);
            // A failed write is closed like a finished one. The stolen reference is dropped only
            // in the close callback, after `answer` itself is gone.
            g_io_stream_close_async(
                answer->stream, G_PRIORITY_DEFAULT, nullptr,
                +[](GObject* stream, GAsyncResult* closed, gpointer) {
                    g_io_stream_close_finish(G_IO_STREAM(stream), closed, nullptr);
                    g_object_unref(stream);
                },
                nullptr);
            delete answer;
        },
        a);
}
