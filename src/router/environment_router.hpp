#pragma once

#include "db/app_state.hpp"
#include "http/router.hpp"

// The environment and key-value routes; the root router nests them under
// "/api", behind the token middleware. Every route acts for the signed-in user.
namespace korvi::router::environment_router {

http::Router routes(db::AppState state);

}  // namespace korvi::router::environment_router
