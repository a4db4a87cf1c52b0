#pragma once

#include "http/handler.hpp"
#include "models/replies/authenticated_user.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace korvi::db {
struct AppState;
}

namespace korvi::router::auth_middleware {

// The signed-in user the middleware attaches to a request's extensions.
using AuthenticatedUser = models::AuthenticatedUser;

// Resolves the session token to an AuthenticatedUser. Every "/api" path that
// is not public needs an accepted token; otherwise the 401 reply.
http::Middleware require_auth(const db::AppState& state);

// Paths served without a token: compared byte-wise, prefixes with no segment
// boundary.
bool is_public_route(std::string_view path, std::string_view method);

// Whether a path needs an accepted token.
bool requires_token(std::string_view path, std::string_view method);

// The session token of a request: Authorization, else x-auth-token (a value
// with a byte outside tab and 0x20..0x7E counts as absent), "Bearer " dropped,
// blanks trimmed; nothing when empty.
std::optional<std::string> extract_token(const http::Headers& headers);

// A copy of the user the middleware attached, or nothing.
std::optional<AuthenticatedUser> get_authenticated_user(const http::Request& req);

// The 401 reply for a missing or refused token.
http::Response unauthorized_response();

}  // namespace korvi::router::auth_middleware
