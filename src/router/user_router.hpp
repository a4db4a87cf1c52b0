#pragma once

#include "db/app_state.hpp"
#include "http/router.hpp"

// The account routes. Both tables are nested under "/api" by the root router,
// behind the CORS layer and the token middleware.
namespace korvi::router::user_router {

// Codes, registration, sign-in, reset, sign-out and the current user.
http::Router auth_routes(db::AppState state);
// User records and user-to-user mappings; the acting user is the signed-in one.
http::Router user_routes(db::AppState state);

}  // namespace korvi::router::user_router
