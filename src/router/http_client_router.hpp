#pragma once

#include "db/app_state.hpp"
#include "http/router.hpp"
#include "models/dto/execution_dto.hpp"
#include "router/route_support.hpp"

// The outgoing-request routes, nested under "/api" by the root router. They
// need a session token (the token middleware); the signed-in user's transfers
// count against the per-user bound on transfers in flight.
namespace korvi::router::http_client_router {

// POST "/http/execute": the response of the user's request as JSON, or 400
// with the failure text as plain text (not the AppError body).
Reply execute(const db::AppState& state, http::Request& req, models::HttpRequestPayload& payload);

http::Router routes(db::AppState state);

}  // namespace korvi::router::http_client_router
