#pragma once

#include "error/app_error.hpp"
#include "http/response.hpp"

namespace korvi::http {

// The reply for an AppError: its status code and its JSON body. The router
// calls this for every AppError a route throws, the handler runner for one
// that escapes a layer around the router. Refusals decided before a route runs
// (the extractors' plain-text 4xx, the token middleware's 401, the
// connection's 400/413/431) have bodies of their own.
Response error_response(const AppError& e);

}  // namespace korvi::http
