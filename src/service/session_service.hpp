#pragma once

#include "db/app_state.hpp"
#include "models/replies/authenticated_user.hpp"
#include "utils/task.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

// Session tokens: which token signs whom in, and the bookkeeping of the
// SessionTokenSet when a sign-in starts or a sign-out ends a session.
namespace korvi::service::session_service {

// Whether the token is accepted: it is in the set, or a live, active account
// carries it: asked of the cloud store first, then of the local store when the
// cloud gives no row. An accepted token enters the set. A lookup that could
// not run throws its DatabaseError: a database outage signs nobody out (a
// failing cloud lookup that the local store answers with a row is no failure).
Task<bool> token_accepted(const db::AppState& state, const std::string& token);

// The user behind an accepted token: the cloud store's row when a pool exists
// (active or not), else an active local row. Nothing only when the lookup ran
// and found no row; a failing lookup throws its DatabaseError.
Task<std::optional<models::AuthenticatedUser>> user_for_token(const db::AppState& state, const std::string& token);

// A new sign-in: `current` enters the set and the account's `previous` token
// (if another one) leaves it, so that it is no longer accepted.
Task<void> replace_token(const db::AppState& state, const std::optional<std::string>& previous,
                         const std::string& current);
// A password reset ends the account's session: `previous` leaves the set.
Task<void> drop_token(const db::AppState& state, const std::optional<std::string>& previous);

// Replaces the installation's session row (the local store only); failures
// are ignored.
Task<void> record_local_session(const db::AppState& state, std::string_view user_id, std::string_view token);

// Sign-out: the token as sent and trimmed is cleared from the account rows of
// both stores and from the local session rows, then leaves the set.
Task<void> end_session(const db::AppState& state, std::string token);

}  // namespace korvi::service::session_service
