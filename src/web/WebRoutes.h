#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Paths that another part of the program serves on the page's HTTPS
// server: plain answers, and event streams (text/event-stream, chunked)
// that stay open until either side ends them. The server reads a request
// to such a path (a body of at most maxBody bytes) and hands it over; the
// connection's answer deadline (ConnectionGuard) is lifted for a stream,
// so the routes bound the number of streams they open. Web thread only.
class WebRoutes {
  public:
    struct Request {
        std::string method;
        std::string path;
        std::string body;
        std::string host;        // the client's numeric address
        std::uint64_t token = 0; // the stream's token, should the answer open one
        // A request header's value, nullptr when it has none (valid during
        // answer()).
        std::function<const char*(const char* name)> header;
    };
    struct Answer {
        unsigned status = 404;
        std::string contentType = "text/plain; charset=utf-8";
        std::string body;
        // Status 200 only: `body` is the stream's first bytes, and the
        // answer stays open under the request's token.
        bool stream = false;
    };
    // The server's side of the open streams.
    class Streams {
      public:
        // Appends bytes to the stream; false (and nothing appended) when
        // the stream is gone or more than maxQueued bytes of it wait unsent.
        virtual bool send(std::uint64_t token, const std::string& bytes) = 0;
        // Ends the stream (its client sees the end of the answer).
        virtual void end(std::uint64_t token) = 0;

      protected:
        ~Streams() = default;
    };
    static constexpr std::size_t maxQueued = 256 * 1024;

    virtual ~WebRoutes() = default;
    // Whether a request for `path` is the routes' (its query left out).
    virtual bool owns(const char* path) const = 0;
    virtual std::size_t maxBody() const { return 4096; }
    virtual Answer answer(const Request& request, Streams& streams) = 0;
    // A stream has ended, from either side; no send reaches it any more.
    virtual void ended(std::uint64_t token) = 0;
};
