#pragma once

#include "db/app_state.hpp"
#include "http/router.hpp"

// Connecting a cloud database and pulling a workspace row from it; the root
// router nests the routes under "/api", behind the token middleware, last.
namespace korvi::router::sync_router {

http::Router routes(db::AppState state);

}  // namespace korvi::router::sync_router
