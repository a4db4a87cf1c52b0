#pragma once

// Internal to the HTTP layer: the per-protocol session loops.

#include "http/handler.hpp"
#include "http/server.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvi::http::detail {

// An HTTP/1.1 request that asked for "Upgrade: h2c"; it becomes stream 1.
struct H2cUpgrade {
    Request request;
    std::string settings_payload;  // decoded HTTP2-Settings
};

// Serves one accepted connection in a task of its own on the socket's loop:
// reads its first bytes and runs the HTTP/2 session for the connection
// preface, the HTTP/1.1 session otherwise. No exception leaves it: a failure
// ends this connection only and is logged.
void start_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Handler> handler,
                      ServerOptions options);

// `received` holds bytes already read from the socket.
boost::asio::awaitable<void> run_http2(boost::asio::ip::tcp::socket socket, std::string received,
                                       std::shared_ptr<const Handler> handler, ServerOptions options,
                                       std::optional<H2cUpgrade> upgrade);

// Request bodies and reply buffers that a finished connection freed stay in
// glibc's arenas; a connection that held at least `kReturnMemoryAfter` bytes
// asks for them to be handed back to the system, which happens at most once a
// second for the whole process.
inline constexpr std::size_t kReturnMemoryAfter = 1 << 20;
void return_freed_memory_soon(const boost::asio::any_io_executor& executor);

}  // namespace korvi::http::detail
