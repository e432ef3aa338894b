#include "web/WebServer.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include <glib-unix.h>
#include <gst/gst.h>
#include <libsoup/soup.h>

#include "net/ArrivalClock.h"
#include "net/DatagramInbox.h"
#include "net/PhoneAddress.h"
#include "web/ConnectionGuard.h"
#include "web/GuestWish.h"
#include "web/OfferCheck.h"
#include "web/OfferRate.h"
#include "web/PageLanguage.h"
#include "web/WebCertificate.h"
#include "web/WebIdentity.h"
#include "web/WebPage.h"
#include "web/WebPeer.h"
#include "web/WebResponse.h"
#include "web/WebRoutes.h"

namespace {

const char* const fullHouse =
    "The receiver has as many browser phones as it takes. Try again when one leaves.";
const char* const tooManyOffers =
    "This address makes too many offers; the receiver takes a few a second. Try again.";
const char* const otherAddress = "This phone is singing from another address now; the receiver "
                                 "keeps that connection. Try again when it stops.";

// The remote address of a request, as a socket address (zero length when
// it has none).
socklen_t remoteOf(SoupServerMessage* msg, sockaddr_storage& from) {
    GSocketAddress* remote = soup_server_message_get_remote_address(msg);
    if (!remote)
        return 0;
    const gssize size = g_socket_address_get_native_size(remote);
    if (size > 0 && static_cast<std::size_t>(size) <= sizeof from &&
        g_socket_address_to_native(remote, &from, static_cast<gsize>(size), nullptr))
        return static_cast<socklen_t>(size);
    return 0;
}

// A Content-Length that is a plain decimal number a file could have (no
// sign, no list, no overflow).
bool plainLength(const char* text) {
    const std::size_t n = std::strlen(text);
    return n > 0 && n <= 18 && std::strspn(text, "0123456789") == n;
}

// The client's numeric address of a request ("" when it has none).
std::string remoteHost(SoupServerMessage* msg) {
    GSocketAddress* remote = soup_server_message_get_remote_address(msg);
    if (!remote || !G_IS_INET_SOCKET_ADDRESS(remote))
        return {};
    gchar* text =
        g_inet_address_to_string(g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(remote)));
    std::string host = text ? text : "";
    g_free(text);
    return host;
}

// One open stream of the routes: its message (referenced), the sizes of
// the chunks not written yet, and its signal handlers.
struct OpenStream {
    SoupServerMessage* msg = nullptr;
    std::deque<std::size_t> unsent;
    std::size_t queued = 0;
    gulong wrote = 0, finished = 0, disconnected = 0;
};

} // namespace

struct WebServer::Impl final : WebPeer::Owner, WebRoutes::Streams {
    Setup setup;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    SoupServer* server = nullptr;
    std::unique_ptr<ConnectionGuard> guard; // the listening sockets and the connections
    std::thread thread;
    std::map<std::uint64_t, std::unique_ptr<WebPeer>> peers; // web thread only
    std::uint64_t nextToken = 1;
    OfferRate offerRate;                         // web thread only
    std::map<std::uint64_t, OpenStream> streams; // the routes' open streams, web thread only
    std::uint64_t nextStream = 1;
    std::atomic<bool> serving{false}; // the loop runs (set once start has told so)

    // Web thread: a request for the routes, and their streams.
    void route(SoupServerMessage* msg, const char* path);
    bool send(std::uint64_t token, const std::string& bytes) override;
    void end(std::uint64_t token) override;
    void streamEnded(std::uint64_t token);

    // Web thread: the routes, before a request's body is read and after.
    void early(SoupServerMessage* msg, const char* path);
    void handle(SoupServerMessage* msg, const char* path, GHashTable* query);
    void offer(SoupServerMessage* msg, GHashTable* query);
    // Web thread: the replies from the inbox onto the peers' channels.
    void sendReplies();

    WebPeer* find(std::uint64_t token) override {
        auto i = peers.find(token);
        return i == peers.end() ? nullptr : i->second.get();
    }
    void close(std::uint64_t token) override {
        auto i = peers.find(token);
        if (i == peers.end())
            return;
        std::unique_ptr<WebPeer> peer = std::move(i->second);
        peers.erase(i);
        if (peer->singer() >= 0) {
            peer->setSinger(-1);
            if (setup.guestSinger)
                setup.guestSinger(guestOf(*peer));
        }
    }
    void guestSays(WebPeer& peer, const std::string& text) override {
        if (peer.singer() < 0 || !setup.guestWish)
            return;
        if (const std::optional<GuestWish> wish = GuestWish::parse(text); wish && peer.allowWish())
            setup.guestWish(guestOf(peer), *wish);
    }
    static Guest guestOf(const WebPeer& peer) {
        return {peer.token(), peer.phoneId(), peer.host(), peer.singer()};
    }
};

void WebServer::Impl::sendReplies() {
    setup.inbox->clearReplyFd();
    DatagramInbox::Reply reply;
    while (setup.inbox->popReply(reply))
        if (WebPeer* p = find(reply.peer)) {
            // A singer took the peer's datagram: the receiver has accepted
            // the peer for its phone id from its address, and the name its
            // offer sent becomes the phone's.
            if (std::string name; !reply.refused && p->takeNickname(name) && setup.nickname)
                setup.nickname(p->phoneId(), std::move(name));
            // Which singer that is, for the guest's page; a refusal means
            // it has none.
            const int singer = reply.refused ? -1 : reply.singer;
            if ((reply.refused || singer >= 0) && singer != p->singer()) {
                p->setSinger(singer);
                if (setup.guestSinger)
                    setup.guestSinger(guestOf(*p));
            }
            p->reply(reply);
        }
}

// Before the body is read: anything but the page and the signalling path,
// a body where none is expected, a length that is no plain number, and any
// offer longer than the limit or of no stated length, is answered without
// reading further (and the connection closed after the answer, as every
// connection is: see ConnectionGuard).
void WebServer::Impl::early(SoupServerMessage* msg, const char* path) {
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection",
                                 "close");
    const char* method = soup_server_message_get_method(msg);
    SoupMessageHeaders* h = soup_server_message_get_request_headers(msg);
    if (const char* length = soup_message_headers_get_one(h, "Content-Length");
        length && !plainLength(length))
        return ConnectionGuard::refuse(msg, SOUP_STATUS_BAD_REQUEST, "Malformed Content-Length.");
    if (setup.routes && setup.routes->owns(path)) {
        const SoupEncoding encoding = soup_message_headers_get_encoding(h);
        if (encoding != SOUP_ENCODING_NONE && encoding != SOUP_ENCODING_CONTENT_LENGTH)
            ConnectionGuard::refuse(msg, SOUP_STATUS_LENGTH_REQUIRED,
                                    "The request must state its length.");
        else if (encoding == SOUP_ENCODING_CONTENT_LENGTH &&
                 soup_message_headers_get_content_length(h) >
                     static_cast<goffset>(setup.routes->maxBody()))
            ConnectionGuard::refuse(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE,
                                    "The request is too large.");
        return;
    }
    if (std::strcmp(path, "/offer") == 0 && method == SOUP_METHOD_POST) {
        if (soup_message_headers_get_encoding(h) != SOUP_ENCODING_CONTENT_LENGTH)
            ConnectionGuard::refuse(msg, SOUP_STATUS_LENGTH_REQUIRED,
                                    "The offer must state its length.");
        else if (soup_message_headers_get_content_length(h) >
                 static_cast<goffset>(setup.maxOfferBytes))
            ConnectionGuard::refuse(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE,
                                    "The offer is too large.");
        return;
    }
    if (!WebPage::find(path) || (method != SOUP_METHOD_GET && method != SOUP_METHOD_HEAD))
        return ConnectionGuard::refuse(msg, SOUP_STATUS_NOT_FOUND, "Not found.");
    const SoupEncoding encoding = soup_message_headers_get_encoding(h);
    if (encoding != SOUP_ENCODING_NONE && !(encoding == SOUP_ENCODING_CONTENT_LENGTH &&
                                            soup_message_headers_get_content_length(h) == 0))
        ConnectionGuard::refuse(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE,
                                "This request takes no body.");
}

void WebServer::Impl::handle(SoupServerMessage* msg, const char* path, GHashTable* query) {
    if (setup.routes && setup.routes->owns(path))
        return route(msg, path);
    const char* method = soup_server_message_get_method(msg);
    if (std::strcmp(path, "/offer") == 0 && method == SOUP_METHOD_POST)
        return offer(msg, query);
    const WebPage* page = WebPage::find(path);
    if (page && (method == SOUP_METHOD_GET || method == SOUP_METHOD_HEAD)) {
        // The page itself in the browser's language.
        const std::string_view body =
            std::strcmp(path, "/") == 0
                ? WebPage::home(PageLanguage::choose(soup_message_headers_get_one(
                      soup_server_message_get_request_headers(msg), "Accept-Language")))
                : page->body;
        return WebResponse::set(msg, SOUP_STATUS_OK, page->contentType, body, SOUP_MEMORY_STATIC);
    }
    WebResponse::text(msg, SOUP_STATUS_NOT_FOUND, "Not found.");
}

void WebServer::Impl::route(SoupServerMessage* msg, const char* path) {
    WebRoutes::Request request;
    request.method = soup_server_message_get_method(msg);
    request.path = path;
    GBytes* bytes = soup_message_body_flatten(soup_server_message_get_request_body(msg));
    gsize length = 0;
    const auto* raw = static_cast<const char*>(g_bytes_get_data(bytes, &length));
    request.body.assign(raw ? raw : "", length);
    g_bytes_unref(bytes);
    request.host = remoteHost(msg);
    request.token = nextStream++;
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
    request.header = [headers](const char* name) {
        return soup_message_headers_get_one(headers, name);
    };
    const WebRoutes::Answer a = setup.routes->answer(request, *this);
    if (!a.stream || a.status != SOUP_STATUS_OK)
        return WebResponse::set(msg, a.status, a.contentType.c_str(), a.body);

    // An event stream: chunked, nothing kept once written, and exempt from
    // the answer's deadline (the routes bound how many they keep open).
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(out, "Content-Type", a.contentType.c_str());
    soup_message_headers_replace(out, "Cache-Control", "no-store");
    soup_message_headers_replace(out, "X-Content-Type-Options", "nosniff");
    soup_message_headers_set_encoding(out, SOUP_ENCODING_CHUNKED);
    soup_message_body_set_accumulate(soup_server_message_get_response_body(msg), FALSE);
    guard->keepOpen(msg);
    const std::uint64_t token = request.token;
    OpenStream& stream = streams[token];
    stream.msg = SOUP_SERVER_MESSAGE(g_object_ref(msg));
    struct Tag {
        Impl* impl;
        std::uint64_t token;
    };
    const auto tag = [this, token] { return new Tag{this, token}; };
    const auto drop = [](gpointer data, GClosure*) { delete static_cast<Tag*>(data); };
    stream.wrote = g_signal_connect_data(
        msg, "wrote-chunk", G_CALLBACK(+[](SoupServerMessage*, gpointer data) {
            auto* t = static_cast<Tag*>(data);
            auto i = t->impl->streams.find(t->token);
            if (i != t->impl->streams.end() && !i->second.unsent.empty()) {
                i->second.queued -= i->second.unsent.front();
                i->second.unsent.pop_front();
            }
        }),
        tag(), drop, GConnectFlags{});
    const auto gone = +[](SoupServerMessage*, gpointer data) {
        auto* t = static_cast<Tag*>(data);
        t->impl->streamEnded(t->token);
    };
    stream.finished =
        g_signal_connect_data(msg, "finished", G_CALLBACK(gone), tag(), drop, GConnectFlags{});
    stream.disconnected =
        g_signal_connect_data(msg, "disconnected", G_CALLBACK(gone), tag(), drop, GConnectFlags{});
    send(token, a.body);
}

bool WebServer::Impl::send(std::uint64_t token, const std::string& bytes) {
    auto i = streams.find(token);
    if (i == streams.end() || i->second.queued > WebRoutes::maxQueued)
        return false;
    if (bytes.empty())
        return true;
    OpenStream& s = i->second;
    s.unsent.push_back(bytes.size());
    s.queued += bytes.size();
    soup_message_body_append(soup_server_message_get_response_body(s.msg), SOUP_MEMORY_COPY,
                             bytes.data(), bytes.size());
    soup_server_message_unpause(s.msg);
    return true;
}

void WebServer::Impl::end(std::uint64_t token) {
    auto i = streams.find(token);
    if (i == streams.end())
        return;
    SoupServerMessage* msg = i->second.msg;
    soup_message_body_complete(soup_server_message_get_response_body(msg));
    soup_server_message_unpause(msg);
}

// Once for each stream, whichever side ended it: the handlers go, and with
// them the reference.
void WebServer::Impl::streamEnded(std::uint64_t token) {
    auto i = streams.find(token);
    if (i == streams.end())
        return;
    OpenStream s = std::move(i->second);
    streams.erase(i);
    for (gulong handler : {s.wrote, s.finished, s.disconnected})
        g_signal_handler_disconnect(s.msg, handler);
    g_object_unref(s.msg);
    setup.routes->ended(token);
}

void WebServer::Impl::offer(SoupServerMessage* msg, GHashTable* query) {
    sockaddr_storage from{};
    const socklen_t fromLength = remoteOf(msg, from);
    const PhoneAddress address =
        PhoneAddress::of(reinterpret_cast<const sockaddr*>(&from), fromLength);
    const std::int64_t nowMs = ArrivalClock::milliseconds(ArrivalClock::nowSeconds());
    // Every offer counts, whatever becomes of it: a device that floods the
    // signalling path costs the web thread no more than a few a second.
    if (!offerRate.allow(address, nowMs))
        return WebResponse::text(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, tooManyOffers);

    std::uint64_t phoneId = 0;
    const char* idText =
        query ? static_cast<const char*>(g_hash_table_lookup(query, "id")) : nullptr;
    if (!OfferCheck::phoneId(idText, phoneId))
        return WebResponse::text(msg, SOUP_STATUS_BAD_REQUEST,
                                 "The offer names no valid phone id.");
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    GBytes* bytes = soup_message_body_flatten(body);
    gsize length = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &length));
    std::string sdp(data ? data : "", length);
    g_bytes_unref(bytes);
    if (sdp.size() > setup.maxOfferBytes)
        return WebResponse::text(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE,
                                 "The offer is too large.");
    OfferCheck check(sdp);
    if (!check.fault().empty())
        return WebResponse::text(msg, SOUP_STATUS_BAD_REQUEST,
                                 "Malformed offer: " + check.fault() + ".");

    // A page that connects again (a reload, a Wi-Fi blip) replaces its own
    // earlier connection instead of taking a second place. The phone's id
    // belongs to the address of its live peer, as an app phone's belongs to
    // the address of its datagrams: from another address it is refused
    // while that peer is opening or heard, and taken over once that peer
    // has been silent for as long as an app phone's address is held. (The
    // host's bytes are compared, not an IPv6 address's scope.)
    std::vector<std::uint64_t> earlier;
    for (const auto& [token, p] : peers) {
        if (p->phoneId() != phoneId)
            continue;
        if (p->holdsId(nowMs) && p->address().bytes != address.bytes)
            return WebResponse::text(msg, SOUP_STATUS_CONFLICT, otherAddress);
        earlier.push_back(token);
    }
    for (std::uint64_t token : earlier)
        close(token);
    if (peers.size() >= setup.maxPeers)
        return WebResponse::text(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, fullHouse);

    // The name goes with the peer, and becomes the phone's only once the
    // receiver takes the peer's datagrams for this id from this address (an
    // offer refused on the way, or for an id whose singer sings from
    // elsewhere, renames nobody). An empty field keeps the name the phone
    // has (one set in the control window, say).
    std::string name;
    if (const char* nick =
            query ? static_cast<const char*>(g_hash_table_lookup(query, "nick")) : nullptr;
        nick && *nick && std::strlen(nick) <= 256 && g_utf8_validate(nick, -1, nullptr))
        name = nick;

    const std::uint64_t token = nextToken++;
    std::unique_ptr<WebPeer> peer =
        WebPeer::make({this, context, setup.inbox, token, phoneId, from, fromLength,
                       check.opusPayload(), nowMs, std::move(name), setup.silentWithin});
    if (!peer)
        return WebResponse::text(
            msg, SOUP_STATUS_INTERNAL_SERVER_ERROR,
            "The receiver lacks its WebRTC components (GStreamer's webrtcbin).");
    WebPeer& p = *peer;
    peers[token] = std::move(peer);
    p.start(msg, check.take(), setup.openWithin);
}

WebServer::WebServer() : impl(std::make_unique<Impl>()) {}

void WebServer::tellGuest(std::uint64_t token, std::string text) {
    struct Task {
        Impl* server;
        std::uint64_t token;
        std::string text;
    };
    g_main_context_invoke_full(
        impl->context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            const auto* t = static_cast<Task*>(data);
            if (WebPeer* p = t->server->find(t->token))
                p->tell(t->text);
            return G_SOURCE_REMOVE;
        },
        new Task{impl.get(), token, std::move(text)},
        [](gpointer data) { delete static_cast<Task*>(data); });
}

void WebServer::post(std::function<void()> task) {
    if (!impl->serving.load() || !task)
        return;
    g_main_context_invoke_full(
        impl->context, G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

WebServer::~WebServer() {
    // Like every part of the live mode, the server lives until the process
    // ends; a test that drops it stops its loop first.
    if (impl->thread.joinable()) {
        g_main_loop_quit(impl->loop);
        impl->thread.join();
    }
}

std::string WebServer::start(const Setup& setup, std::string& certificateNote) {
    impl->setup = setup;
    const WebIdentity identity = WebIdentity::current();
    const WebCertificate pair =
        WebCertificate::ensure(setup.certificateDir, identity, certificateNote);
    pageAddress = "https://" + identity.pageHost() + ":" + std::to_string(setup.port) + "/";

    // Made here, before any thread can post to it.
    impl->context = g_main_context_new();
    std::promise<std::string> started;
    std::future<std::string> result = started.get_future();
    impl->thread = std::thread([this, pair, &started] {
        Impl& s = *impl;
        g_main_context_push_thread_default(s.context);
        s.loop = g_main_loop_new(s.context, FALSE);

        GError* error = nullptr;
        const std::string pem = pair.certificatePem + pair.keyPem;
        GTlsCertificate* certificate =
            g_tls_certificate_new_from_pem(pem.c_str(), static_cast<gssize>(pem.size()), &error);
        if (!certificate) {
            started.set_value(std::string("no TLS certificate: ") + error->message);
            g_error_free(error);
            return;
        }
        s.server =
            soup_server_new("tls-certificate", certificate, "server-header", "Tunvoy", nullptr);
        if (!s.server || !g_tls_backend_supports_tls(g_tls_backend_get_default())) {
            g_object_unref(certificate);
            started.set_value("no TLS support (is glib-networking installed?)");
            return;
        }
        soup_server_add_early_handler(
            s.server, nullptr,
            [](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
                static_cast<Impl*>(data)->early(msg, path);
            },
            &s, nullptr);
        rlimit files{};
        getrlimit(RLIMIT_NOFILE, &files);
        ConnectionGuard::Limits limits;
        limits.maxConnections = ConnectionGuard::capFor(files.rlim_cur);
        s.guard = std::make_unique<ConnectionGuard>(s.server, certificate, s.context, limits);
        g_object_unref(certificate);
        soup_server_add_handler(
            s.server, nullptr,
            [](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query,
               gpointer data) { static_cast<Impl*>(data)->handle(msg, path, query); },
            &s, nullptr);
        if (const std::string fault = s.guard->listen(s.setup.port); !fault.empty()) {
            started.set_value(std::string("cannot listen on tcp :") + std::to_string(s.setup.port) +
                              ": " + fault);
            return;
        }
        if (s.setup.inbox) {
            GSource* replies = g_unix_fd_source_new(s.setup.inbox->replyFd(), G_IO_IN);
            g_source_set_callback(replies,
                                  G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer data) -> gboolean {
                                      static_cast<Impl*>(data)->sendReplies();
                                      return G_SOURCE_CONTINUE;
                                  }),
                                  &s, nullptr);
            g_source_attach(replies, s.context);
            g_source_unref(replies);
        }
        started.set_value({});
        // After the start is told, so that the main thread does not wait for
        // it: GStreamer's start (its plugin registry) and the certificate
        // that the first DTLS element of the process makes, together most
        // of a second, here before the first phone waits for them.
        // Requests that come meanwhile wait in the socket's queue.
        gst_init(nullptr, nullptr);
        if (GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr))
            gst_object_unref(dtls);
        g_main_loop_run(s.loop);
        for (auto i = s.peers.begin(); i != s.peers.end(); i = s.peers.begin())
            s.close(i->first);
        // The routes' streams go without a word to the routes.
        for (auto& [token, stream] : s.streams) {
            for (gulong handler : {stream.wrote, stream.finished, stream.disconnected})
                g_signal_handler_disconnect(stream.msg, handler);
            g_object_unref(stream.msg);
        }
        s.streams.clear();
        s.guard.reset();
        soup_server_disconnect(s.server);
        g_object_unref(s.server);
    });
    std::string error = result.get();
    if (!error.empty()) {
        impl->thread.join();
        pageAddress.clear();
    } else {
        impl->serving.store(true);
    }
    return error;
}
