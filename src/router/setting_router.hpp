#pragma once

#include "db/app_state.hpp"
#include "http/router.hpp"

// The settings routes; the root router nests them under "/api". Reading is
// public (version texts only); saving needs the token and acts for the
// signed-in user.
namespace korvi::router::setting_router {

http::Router routes(db::AppState state);

}  // namespace korvi::router::setting_router
