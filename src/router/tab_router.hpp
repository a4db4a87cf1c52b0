#pragma once

#include "db/app_state.hpp"
#include "http/router.hpp"

// The collection routes: folders, saved requests, the collection tree, the
// sync log and the sync settings.
// None is public: each acts for the signed-in user.
namespace korvi::router::tab_router {

http::Router routes(db::AppState state);

}  // namespace korvi::router::tab_router
