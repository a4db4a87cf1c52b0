#include "router/auth_middleware.hpp"

#include "db/app_state.hpp"
#include "json/writer.hpp"
#include "service/session_service.hpp"
#include "utils/ascii.hpp"

namespace korvi::router::auth_middleware {
namespace {

// substr clamps to the length of s, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A lookup the database could not answer throws its DatabaseError, which the
// error reply answers (5xx): an outage is not a sign-out.
http::Reply authenticate(const db::AppState& state, http::Request& req, const http::Handler& next) {
    const bool needs_token = requires_token(req.path, req.method);
    auto token = extract_token(req.headers);
    if (!token || !co_await service::session_service::token_accepted(state, *token)) {
        if (needs_token) co_return unauthorized_response();
        co_return co_await next(req);
    }
    auto user = co_await service::session_service::user_for_token(state, *token);
    // A token whose account is gone signs nobody in.
    if (!user && needs_token) co_return unauthorized_response();
    if (user) req.extensions.insert(std::move(*user));
    co_return co_await next(req);
}

}  // namespace

http::Middleware require_auth(const db::AppState& state) {
    // Public routes go straight on, without a coroutine frame of this layer.
    return [state](http::Request& req, const http::Handler& next) -> http::Reply {
        // A token sent to a public route is not looked at, so no user is attached there.
        if (is_public_route(req.path, req.method)) return next(req);
        return authenticate(state, req, next);
    };
}

bool is_public_route(std::string_view path, std::string_view method) {
    if (method == "OPTIONS") return true;
    if (path == "/" || path == "/health") return true;
    // Reading settings is public; saving them acts for a user.
    if (path == "/api/settings") return method == "GET" || method == "HEAD";
    // "/api/workspaces/invites" is not here: those routes act for a user.
    static constexpr std::string_view kPublicPrefixes[] = {
        "/api/auth/login",     "/api/auth/register", "/api/auth/send-otp", "/api/auth/verify-otp",
        "/api/auth/forgot-password", "/api/settings/", "/api/webhook",     "/api/mqtt",
        "/api/grpc",
    };
    for (auto prefix : kPublicPrefixes)
        if (starts_with(path, prefix)) return true;
    // The workspace event stream: a browser's EventSource cannot send headers.
    constexpr std::string_view kEventsSuffix = "/events";
    // For "/api/workspaces/7/events", 24 characters less 7 leaves offset 17, where "/events"
    // begins.
    return starts_with(path, "/api/workspaces/") && path.size() >= kEventsSuffix.size() &&
           path.substr(path.size() - kEventsSuffix.size()) == kEventsSuffix;
}

// "/api" and "/api/x" are covered, "/apix" is not.
bool requires_token(std::string_view path, std::string_view method) {
    return !is_public_route(path, method) && (path == "/api" || starts_with(path, "/api/"));
}

std::optional<std::string> extract_token(const http::Headers& headers) {
    std::optional<std::string_view> source;
    if (auto auth = headers.get("authorization"); auth && util::is_header_text(*auth))
        source = auth;
    else if (auto alt = headers.get("x-auth-token"); alt && util::is_header_text(*alt))
        source = alt;
    if (!source) return std::nullopt;
    std::string_view value = *source;
    if (starts_with(value, "Bearer ")) value.remove_prefix(7);
    value = util::trim_blanks(value);
    if (value.empty()) return std::nullopt;
    return std::string(value);
}

std::optional<AuthenticatedUser> get_authenticated_user(const http::Request& req) {
    if (const auto* user = req.extensions.get<AuthenticatedUser>()) return *user;
    return std::nullopt;
}

// One body serves both a missing and a refused token.
http::Response unauthorized_response() {
    json::Writer w;
    w.begin_object();
    w.key("error").string("Unauthorized");
    w.key("message").string(
        "Access denied. Authentication token is missing in Authorization header (Expected: Bearer <token>).");
    w.key("status").boolean(false);
    w.end_object();
    return http::Response::json(std::move(w).take(), 401);
}

}  // namespace korvi::router::auth_middleware
