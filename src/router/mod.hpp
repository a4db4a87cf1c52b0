#pragma once

#include "db/app_state.hpp"
#include "http/handler.hpp"
#include "http/router.hpp"

#include <boost/asio/awaitable.hpp>

namespace korvi::router {

// The server's whole route table: "/" and "/health", every feature under
// "/api".
http::Router route_table(db::AppState state);

// The route table wrapped in the authentication middleware and, outermost, CORS.
http::Handler create_router(db::AppState state);

// GET "/": the greeting.
http::Reply root(http::Request& req);
// GET "/health".
http::Reply health(http::Request& req);

}  // namespace korvi::router
