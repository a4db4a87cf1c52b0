#include "service/session_service.hpp"

#include "db/store.hpp"
#include "error/app_error.hpp"
#include "models/rows/user_row.hpp"
#include "service/account_columns.hpp"
#include "utils/text.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace korvi::service::session_service {
namespace {

// ---- Statements: the PostgreSQL and the SQLite form of one step side by side.

// Token acceptance: a live, active account carries the token.
constexpr db::Statement kTokenCheck{
    .postgres = "SELECT 1 FROM tbl_user_master WHERE token = $1 AND is_active = TRUE LIMIT 1",
    .sqlite = "SELECT 1 FROM tbl_user_master WHERE token = ? AND is_active = 1 LIMIT 1"};

// The user behind an accepted token; the cloud row is taken active or not.
constexpr db::Statement kUserByToken{
    .postgres = "SELECT " KORVI_ACCOUNT_COLUMNS " FROM tbl_user_master WHERE token = $1 LIMIT 1",
    .sqlite = "SELECT " KORVI_ACCOUNT_COLUMNS " FROM tbl_user_master WHERE token = ? AND is_active = 1 LIMIT 1"};

constexpr db::Statement kClearToken{
    .postgres = "UPDATE tbl_user_master SET token = NULL WHERE token = $1",
    .sqlite = "UPDATE tbl_user_master SET token = NULL WHERE token = ?"};

// The session rows exist in the local store only.
constexpr db::Statement kDeleteSessions{.postgres = {}, .sqlite = "DELETE FROM tbl_user_session"};
constexpr db::Statement kDeleteSessionOfToken{.postgres = {}, .sqlite = "DELETE FROM tbl_user_session WHERE token = ?"};
constexpr db::Statement kInsertSession{
    .postgres = {}, .sqlite = "INSERT INTO tbl_user_session (user_id, token, last_active_at) VALUES (?, ?, ?)"};

Task<bool> gives_a_row(const db::Store& store, const db::Statement& statement, const std::string& token) {
    co_return co_await store.with_rows(statement, db::params(token), [](const auto& rows) { return rows.size() > 0; });
}

std::int64_t unix_millis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

Task<bool> token_accepted(const db::AppState& state, const std::string& token) {
    if (co_await db::has_session_token(state, token)) co_return true;
    bool found = false;
    std::optional<AppError> cloud_failure;
    // Two engines in this order, not one store choice: a token the cloud does
    // not know may still be the local store's.
    if (auto cloud = co_await db::get_cloud_pool(state)) {
        db::Store store(std::move(*cloud));
        try {
            found = co_await gives_a_row(store, kTokenCheck, token);
        } catch (const AppError& e) {
            cloud_failure = e;
        }
    }
    if (!found) {
        db::Store local(state.sqlite_pool);
        found = co_await gives_a_row(local, kTokenCheck, token);
    }
    // Unknown, not refused: the cloud could not be asked.
    if (!found && cloud_failure) throw *cloud_failure;
    if (found) co_await db::add_session_token(state, token);
    co_return found;
}

Task<std::optional<models::AuthenticatedUser>> user_for_token(const db::AppState& state, const std::string& token) {
    db::Store store = co_await db::Store::from(state);
    auto row = co_await store.fetch_optional<models::UserRow>(kUserByToken, db::params(token));
    if (!row) co_return std::nullopt;
    co_return models::AuthenticatedUser{std::move(row->id), std::move(row->email), std::move(row->first_name), token};
}

Task<void> replace_token(const db::AppState& state, const std::optional<std::string>& previous,
                         const std::string& current) {
    co_await db::add_session_token(state, current);
    if (previous && *previous != current) co_await db::remove_session_token(state, *previous);
}

Task<void> drop_token(const db::AppState& state, const std::optional<std::string>& previous) {
    if (previous) co_await db::remove_session_token(state, *previous);
}

Task<void> record_local_session(const db::AppState& state, std::string_view user_id, std::string_view token) {
    db::Store local(state.sqlite_pool);
    co_await db::execute_ignoring_failure(local, kDeleteSessions, {});
    auto params = db::params(std::string(user_id), std::string(token), unix_millis());
    co_await db::execute_ignoring_failure(local, kInsertSession, std::move(params));
}

Task<void> end_session(const db::AppState& state, std::string token) {
    std::string trimmed(util::trim_white_space(token));
    if (trimmed.empty()) co_return;
    // The token as sent and trimmed: a body token may carry blanks.
    std::vector<std::string> forms{token};
    if (trimmed != token) forms.push_back(trimmed);
    // Rows first, then the set: a token is re-admitted only from a row.
    if (auto cloud = co_await db::get_cloud_pool(state)) {
        db::Store store(std::move(*cloud));
        for (const std::string& form : forms) co_await db::execute_ignoring_failure(store, kClearToken, db::params(form));
    }
    db::Store local(state.sqlite_pool);
    for (const std::string& form : forms) {
        co_await db::execute_ignoring_failure(local, kClearToken, db::params(form));
        co_await db::execute_ignoring_failure(local, kDeleteSessionOfToken, db::params(form));
    }
    for (const std::string& form : forms) co_await db::remove_session_token(state, form);
}

}  // namespace korvi::service::session_service
