#pragma once

#include "http/headers.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace korvi::http {

// A body produced piece by piece (server-sent events). next() yields the next
// chunk, or nothing when the stream has ended. The connection asks for the
// next chunk only while the reply's bytes that the client has not taken yet
// are below kStreamBufferLimit and, over HTTP/2, those of all streamed replies
// of the connection below kConnectionStreamBufferLimit: a producer is paused
// by not being asked. A chunk is taken whole. When the client leaves, a
// pending next() is cancelled.
inline constexpr std::size_t kStreamBufferLimit = 256 * 1024;
inline constexpr std::size_t kConnectionStreamBufferLimit = 1024 * 1024;

class BodyStream {
public:
    virtual ~BodyStream() = default;
    virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    std::shared_ptr<BodyStream> stream;  // when set, body is ignored
    // Released once the reply has been written (or dropped).
    std::shared_ptr<const void> hold;

    static Response json(std::string body, int status = 200) {
        Response r;
        r.status = status;
        r.headers.set("content-type", "application/json");
        r.body = std::move(body);
        return r;
    }
    static Response text(std::string body, int status) {
        Response r;
        r.status = status;
        r.headers.set("content-type", "text/plain; charset=utf-8");
        r.body = std::move(body);
        return r;
    }
    static Response empty(int status) {
        Response r;
        r.status = status;
        return r;
    }
};

}  // namespace korvi::http
