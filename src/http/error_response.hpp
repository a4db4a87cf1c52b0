#pragma once

#include "error/app_error.hpp"
#include "http/response.hpp"

namespace korvi::http {

// The reply for an AppError: its status code and its JSON body. The router
// calls this for every AppError a handler throws; nothing else builds one.
Response error_response(const AppError& e);

}  // namespace korvi::http
