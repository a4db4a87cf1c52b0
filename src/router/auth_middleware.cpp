#include "router/auth_middleware.hpp"

#include "db/app_state.hpp"
#include "db/postgres_pool.hpp"
#include "db/sqlite_pool.hpp"
#include "http/cors.hpp"
#include "models/rows/user_row.hpp"
#include "json/writer.hpp"

#include <chrono>

namespace korvi::router::auth_middleware {
namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool is_header_text(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Token acceptance: a live, active account carries the token.
constexpr std::string_view kCloudTokenCheck =
    "SELECT 1 FROM tbl_user_master WHERE token = $1 AND is_active = TRUE LIMIT 1";
constexpr std::string_view kLocalTokenCheck =
    "SELECT 1 FROM tbl_user_master WHERE token = ? AND is_active = 1 LIMIT 1";
// The user behind an accepted token.
constexpr std::string_view kCloudUserByToken =
    "SELECT id, first_name, email, password, is_active, is_verified, otp_code, otp_purpose, "
    "otp_expires_at, token FROM tbl_user_master WHERE token = $1 LIMIT 1";
constexpr std::string_view kLocalUserByToken =
    "SELECT * FROM tbl_user_master WHERE token = ? AND is_active = 1 LIMIT 1";

// Database failures are dropped here: they only mean "not accepted".
boost::asio::awaitable<bool> token_accepted(const db::AppState& state, const std::string& token) {
    if (co_await db::has_session_token(state, token)) co_return true;
    bool found = false;
    const db::SqlParams params{token};
    if (auto cloud = co_await db::get_cloud_pool(state)) {
        try {
            found = (co_await cloud->query(std::string(kCloudTokenCheck), params)).size() > 0;
        } catch (const std::exception&) {
        }
    }
    if (!found) {
        try {
            found = (co_await state.sqlite_pool.query(std::string(kLocalTokenCheck), params)).size() > 0;
        } catch (const std::exception&) {
        }
    }
    if (found) co_await db::add_session_token(state, token);
    co_return found;
}

boost::asio::awaitable<std::optional<AuthenticatedUser>> user_for_token(const db::AppState& state,
                                                                        const std::string& token) {
    std::optional<models::UserRow> row;
    const db::SqlParams params{token};
    try {
        if (auto cloud = co_await db::get_cloud_pool(state)) {
            auto rows = co_await cloud->query(std::string(kCloudUserByToken), params);
            if (rows.size() > 0) row = models::UserRow::from_pg_row(rows, 0);
        } else {
            auto rows = co_await state.sqlite_pool.query(std::string(kLocalUserByToken), params);
            if (rows.size() > 0) row = models::UserRow::from_sqlite_row(rows, 0);
        }
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    if (!row) co_return std::nullopt;
    co_return AuthenticatedUser{std::move(row->id), std::move(row->email), std::move(row->first_name), token};
}

}  // namespace

namespace {

boost::asio::awaitable<http::Response> authenticate(const db::AppState& state, http::Request& req,
                                                    const http::Handler& next) {
    const bool needs_token = requires_token(req.path, req.method);
    auto token = extract_token(req.headers);
    if (!token || !co_await token_accepted(state, *token)) {
        if (needs_token) co_return unauthorized_response();
        co_return co_await next(req);
    }
    auto user = co_await user_for_token(state, *token);
    // A token whose account is gone signs nobody in.
    if (!user && needs_token) co_return unauthorized_response();
    if (user) req.extensions.insert(std::move(*user));
    co_return co_await next(req);
}

}  // namespace

http::Middleware require_auth(const db::AppState& state) {
    // Public routes go straight on, without a coroutine frame of this layer.
    return [state](http::Request& req, const http::Handler& next) -> boost::asio::awaitable<http::Response> {
        if (is_public_route(req.path, req.method)) return next(req);
        return authenticate(state, req, next);
    };
}

boost::asio::awaitable<http::Response> cors_middleware(http::Request& req, const http::Handler& next) {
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
    std::string method = req.method;
    std::string path = req.path;
    http::Response res = co_await next(req);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    http::set_cors_headers(res.headers);
    http::log_request(method, path, res.status, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
    co_return res;
}

bool is_public_route(std::string_view path, std::string_view method) {
    if (method == "OPTIONS") return true;
    if (path == "/" || path == "/health" || path == "/api/settings") return true;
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
    return starts_with(path, "/api/workspaces/") && path.size() >= kEventsSuffix.size() &&
           path.substr(path.size() - kEventsSuffix.size()) == kEventsSuffix;
}

bool requires_token(std::string_view path, std::string_view method) {
    return !is_public_route(path, method) && (path == "/api" || starts_with(path, "/api/"));
}

std::optional<std::string> extract_token(const http::Headers& headers) {
    std::optional<std::string_view> source;
    if (auto auth = headers.get("authorization"); auth && is_header_text(*auth))
        source = auth;
    else if (auto alt = headers.get("x-auth-token"); alt && is_header_text(*alt))
        source = alt;
    if (!source) return std::nullopt;
    std::string_view value = *source;
    if (starts_with(value, "Bearer ")) value.remove_prefix(7);
    value = trim_blanks(value);
    if (value.empty()) return std::nullopt;
    return std::string(value);
}

std::optional<AuthenticatedUser> get_authenticated_user(const http::Request& req) {
    if (const auto* user = req.extensions.get<AuthenticatedUser>()) return *user;
    return std::nullopt;
}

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
