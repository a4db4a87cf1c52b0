#pragma once

#include "http/headers.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace korvi::http {

// A body produced piece by piece (server-sent events). next() yields the next
// chunk, or nothing when the stream has ended.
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
