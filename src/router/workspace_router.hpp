#pragma once

#include "db/app_state.hpp"
#include "http/router.hpp"

// The workspace routes; the root router nests them under "/api", behind the
// token middleware. Every route acts for the signed-in user.
namespace korvi::router::workspace_router {

// In registration order: records and lists here; invitations, members,
// feature flags and the event stream follow in that order.
http::Router routes(db::AppState state);

}  // namespace korvi::router::workspace_router
