/*
 * Wraps the next handler: an OPTIONS request ends here, any other goes through next once and gets
 * its CORS headers on the way back. With the request log on, the same path is also timed.
 */
#include "router/cors_middleware.hpp"

#include "http/cors.hpp"

#include <chrono>
#include <string>

namespace korvi::router::auth_middleware {

http::Reply cors_middleware(http::Request& req, const http::Handler& next) {
    if (req.method == "OPTIONS") {
        http::Response preflight = http::Response::empty(200);
        http::set_cors_headers(preflight.headers);
        co_return preflight;
    }
    // With the level off (the default) nothing of the record is built.
    if (!http::request_log_enabled()) {
        http::Response res = co_await next(req);
        http::set_cors_headers(res.headers);
        co_return res;
    }
    const auto start = std::chrono::steady_clock::now();
    // Copied before next runs: next gets the request by mutable reference, and the record needs
    // the values as they arrived.
    std::string method = req.method;
    std::string path = req.path;
    http::Response res = co_await next(req);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    http::set_cors_headers(res.headers);
    http::log_request(method, path, res.status, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
    co_return res;
}

}  // namespace korvi::router::auth_middleware
