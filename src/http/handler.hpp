#pragma once

#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>

namespace korvi::http {

// Every route, middleware stack and the whole server speak this one type.
using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// A layer around an inner handler; it decides whether and how to call next.
using Middleware = std::function<boost::asio::awaitable<Response>(Request&, const Handler& next)>;

// The handler that runs `middleware` with `inner` as its next step.
Handler layer(Middleware middleware, Handler inner);

}  // namespace korvi::http
