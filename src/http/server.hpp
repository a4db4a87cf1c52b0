#pragma once

#include "http/handler.hpp"
#include "http/workers.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>

namespace korvi::http {

// Request bodies above this are refused with 413.
inline constexpr std::size_t kBodyLimit = 2'097'152;

struct ServerOptions {
    // Waiting for a request and reading it whole (headers and body); also the
    // life of an HTTP/2 connection without open streams.
    std::chrono::milliseconds read_timeout{30'000};
    // One write to a client that does not read.
    std::chrono::milliseconds write_timeout{30'000};
    std::size_t body_limit = kBodyLimit;
    // Request line and headers (HTTP/1.1), header block (HTTP/2); above it 431.
    std::size_t header_limit = 64 * 1024;
};

// Accepts connections on `acceptor` and hands them to the worker loops in
// turn; each is served on its loop for its whole life, HTTP/1.1 or cleartext
// HTTP/2 told apart by the first bytes. Returns only when the acceptor has
// been closed.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor& acceptor, Handler handler, Workers& workers,
                                   ServerOptions options = {});

}  // namespace korvi::http
