#pragma once

// What the CORS layer puts on every reply: its three headers and one
// request-log record. The connection layer uses the same two for the replies
// it makes itself (413, 431, 400), which never reach the middleware.

#include "http/headers.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace korvi::http {

// Sets Access-Control-Allow-Origin, -Methods and -Headers, replacing any
// value of those names.
void set_cors_headers(Headers& headers);

// Whether the request log (level info, target app_lib::router::auth_middleware)
// records anything; with it off, callers skip the clock readings.
bool request_log_enabled();

// "[HTTP API] GET /api/tabs -> 200 OK (1.5ms)".
void log_request(std::string_view method, std::string_view path, int status, std::chrono::nanoseconds elapsed);

// A duration the way the request log writes it: 1.5ms, 850µs, 2.000345s, 731ns.
std::string format_elapsed(std::chrono::nanoseconds elapsed);

}  // namespace korvi::http
