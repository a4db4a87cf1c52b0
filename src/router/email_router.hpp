#pragma once

#include "http/handler.hpp"
#include "http/router.hpp"

#include <boost/asio/awaitable.hpp>

// The e-mail route; the root router nests it under "/api", behind the token
// middleware.
namespace korvi::router::email_router {

// POST "/email/send": a SendEmailDto body, delivered through the configured
// channel; answers the SendEmailResult or the AppError reply.
boost::asio::awaitable<http::Response> send_email_handler(http::Request& req);

http::Router routes();

}  // namespace korvi::router::email_router
