#pragma once

#include "db/app_state.hpp"
#include "http/router.hpp"

// The e-mail route; the root router nests it under "/api", behind the token
// middleware.
namespace korvi::router::email_router {

// POST "/email/send": a SendEmailDto body, delivered through the configured
// channel; answers the SendEmailResult or the AppError reply.
http::Router routes(db::AppState state);

}  // namespace korvi::router::email_router
