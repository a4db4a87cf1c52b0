#pragma once

#include "http/handler.hpp"

#include <boost/asio/awaitable.hpp>

// The CORS layer of the module auth_middleware, in a file of its own.
namespace korvi::router::auth_middleware {

// The outermost layer: answers every OPTIONS request itself, puts the three
// CORS headers on every reply and writes one log record per other request.
http::Reply cors_middleware(http::Request& req, const http::Handler& next);

}  // namespace korvi::router::auth_middleware
