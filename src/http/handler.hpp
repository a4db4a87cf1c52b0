#pragma once

#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>

namespace korvi::http {

// The awaitable reply of every handler and layer.
using Reply = boost::asio::awaitable<Response>;

// Every route, middleware stack and the whole server speak this one type.
using Handler = std::function<Reply(Request&)>;

// A layer around an inner handler; it decides whether and how to call next.
using Middleware = std::function<Reply(Request&, const Handler& next)>;

// The handler that runs `middleware` with `inner` as its next step.
Handler layer(Middleware middleware, Handler inner);

}  // namespace korvi::http
