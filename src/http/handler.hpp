#pragma once

#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <string_view>

namespace korvi::http {

// The awaitable reply of every handler and layer.
using Reply = boost::asio::awaitable<Response>;

// Every route, middleware stack and the whole server speak this one type.
using Handler = std::function<Reply(Request&)>;

// A layer around an inner handler; it decides whether and how to call next.
using Middleware = std::function<Reply(Request&, const Handler& next)>;

// The handler that runs `middleware` with `inner` as its next step.
Handler layer(Middleware middleware, Handler inner);

// For the connections (HTTP/1.1 and HTTP/2).
namespace detail {

// Runs the handler; an escaped exception becomes a reply, never a crash.
Reply call_handler(const Handler& handler, Request& request);

// A reply the connection makes itself (413, 431, 400), which never passes the
// middleware: it gets the CORS headers, and the request-log record when a
// method and path were read (`request` not null), timed from `since`.
Response connection_reply(int status, const Request* request, std::chrono::steady_clock::time_point since);

// The completion of a task spawned for a connection: an exception that ends
// it is logged once on app_lib::server.
void log_task_failure(std::string_view task, std::exception_ptr failure);

}  // namespace detail

}  // namespace korvi::http
