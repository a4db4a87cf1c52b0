#pragma once

// Internal to the HTTP layer: the per-protocol session loops.

#include "http/handler.hpp"
#include "http/server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>

namespace korvi::http::detail {

// An HTTP/1.1 request that asked for "Upgrade: h2c"; it becomes stream 1.
struct H2cUpgrade {
    Request request;
    std::string settings_payload;  // decoded HTTP2-Settings
};

// Serves one accepted connection: reads its first bytes and runs the HTTP/2
// session for the connection preface, the HTTP/1.1 session otherwise.
boost::asio::awaitable<void> run_connection(boost::asio::ip::tcp::socket socket,
                                            std::shared_ptr<const Handler> handler,
                                            ServerOptions options);

// `received` holds bytes already read from the socket.
boost::asio::awaitable<void> run_http2(boost::asio::ip::tcp::socket socket, std::string received,
                                       std::shared_ptr<const Handler> handler, ServerOptions options,
                                       std::optional<H2cUpgrade> upgrade);

// Runs the handler; an escaped exception becomes a reply, never a crash.
boost::asio::awaitable<Response> call_handler(const Handler& handler, Request& request);

// Splits a request target into path ("/" when empty) and query.
void split_target(std::string_view target, std::string& path, std::string& query);

}  // namespace korvi::http::detail
