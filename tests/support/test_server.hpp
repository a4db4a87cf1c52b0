#pragma once

#include "http/handler.hpp"
#include "http/headers.hpp"
#include "http/server.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvi::test {

struct HttpReply {
    int status = 0;
    http::Headers headers;
    std::string body;
};

// The HTTP server on 127.0.0.1 and a port the system chose, serving `handler`
// on its own threads until destroyed.
class TestServer {
public:
    explicit TestServer(http::Handler handler, http::ServerOptions options = {}, int threads = 2);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    unsigned short port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path = "") const;

    // One HTTP/1.1 request on a new connection.
    HttpReply request(std::string_view method, std::string_view target, std::string body = {},
                      std::vector<http::Header> headers = {}) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    unsigned short port_ = 0;
};

// An HTTP/1.1 client connection kept open across requests (keep-alive).
class HttpConnection {
public:
    explicit HttpConnection(unsigned short port);
    ~HttpConnection();
    HttpReply request(std::string_view method, std::string_view target, std::string body = {},
                      std::vector<http::Header> headers = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvi::test
