#pragma once

#include "db/app_state.hpp"
#include "http/router.hpp"

// The request-history routes; the root router nests them under "/api",
// behind the token middleware. Each route names its user, who must be the
// signed-in user.
namespace korvi::router::history_router {

http::Router routes(db::AppState state);

}  // namespace korvi::router::history_router
