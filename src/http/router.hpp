#pragma once

#include "http/handler.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvi::http {

// A flat route table. Patterns are "/"-separated segments: literals, "{name}"
// (one non-empty segment) and "{*name}" (the non-empty rest, slashes included).
// At each position a literal beats a parameter, a parameter beats a rest.
// GET also answers HEAD; an unknown path is 404 with an empty body; a known
// path without the method is 405 with "allow". A handler's AppError becomes
// http::error_response here.
class Router {
public:
    Router();
    ~Router();
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;

    Router& route(std::string_view method, std::string_view pattern, Handler handler);
    Router& get(std::string_view pattern, Handler h) { return route("GET", pattern, std::move(h)); }
    Router& post(std::string_view pattern, Handler h) { return route("POST", pattern, std::move(h)); }
    Router& put(std::string_view pattern, Handler h) { return route("PUT", pattern, std::move(h)); }
    Router& patch(std::string_view pattern, Handler h) { return route("PATCH", pattern, std::move(h)); }
    Router& del(std::string_view pattern, Handler h) { return route("DELETE", pattern, std::move(h)); }

    // Registers every route of `inner` with `prefix` in front of its pattern.
    Router& nest(std::string_view prefix, Router inner);

    // The registered routes as (method, pattern), in registration order.
    std::vector<std::pair<std::string, std::string>> routes() const;

    // The dispatching handler. The table is frozen from here on.
    Handler into_handler() &&;

    struct Table;

private:
    std::unique_ptr<Table> table_;
};

}  // namespace korvi::http
