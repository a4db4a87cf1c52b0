#include "http/handler.hpp"

#include "http/connection.hpp"
#include "http/error_response.hpp"
#include "http/log.hpp"

#include <optional>

namespace korvi::http {

Handler layer(Middleware middleware, Handler inner) {
    // Not a coroutine itself: the middleware's own frame is the only one per
    // layer. `inner` lives in this closure, which outlives every request.
    return [middleware = std::move(middleware),
            inner = std::move(inner)](Request& req) -> boost::asio::awaitable<Response> {
        return middleware(req, inner);
    };
}

namespace detail {

boost::asio::awaitable<Response> call_handler(const Handler& handler, Request& request) {
    std::optional<Response> reply;
    try {
        reply = co_await handler(request);
    } catch (const AppError& e) {
        reply = error_response(e);
    } catch (const std::exception& e) {
        module_logger("app_lib::server")->error("handler failed: {}", e.what());
        reply = Response::empty(500);
    }
    co_return std::move(*reply);
}

void split_target(std::string_view target, std::string& path, std::string& query) {
    // Absolute form ("http://host/p?q"): drop scheme and authority.
    if (auto scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
        auto slash = target.find('/', scheme + 3);
        auto mark = target.find('?', scheme + 3);
        std::size_t start = std::min(slash, mark);
        target = start == std::string_view::npos ? std::string_view{} : target.substr(start);
    }
    auto mark = target.find('?');
    std::string_view p = target.substr(0, mark);
    path = p.empty() ? "/" : std::string(p);
    query = mark == std::string_view::npos ? std::string() : std::string(target.substr(mark + 1));
}

}  // namespace detail
}  // namespace korvi::http
