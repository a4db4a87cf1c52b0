/*
 * Inserts fixture rows and reads rows back through a db::Store, whichever engine is behind it.
 * Each operation pairs a PostgreSQL text with a SQLite text and binds one parameter list to both,
 * so the parameters must follow the order of $1, $2 and so on, which is also the order of the bare
 * question marks. The short insert helpers fix the columns a test seldom cares about, while the
 * helpers taking a struct leave more of them to the caller. The two readers at the end let a test
 * check what a service left behind.
 */
#pragma once

#include "db/sql_param.hpp"
#include "db/store.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Workspace, member, invitation and environment rows written straight into a
// store, for tests of the rules that read them.
namespace korvi::test::workspace_rows {

// The strings are taken by value, so the coroutine owns them across the await. The store is only a
// reference and must stay alive until the awaitable has finished; a temporary store is fine when
// the whole call is run within one expression.
inline boost::asio::awaitable<void> user(const db::Store& store, std::string id, std::string email) {
    constexpr db::Statement kInsert{
        "INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified) "
        "VALUES ($1, 'Test', $2, '', TRUE, TRUE)",
        "INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified) "
        "VALUES (?, 'Test', ?, '', 1, 1)"};
    auto p = db::params(std::move(id), std::move(email));
    co_await store.execute(kInsert, std::move(p));
}

// The type and password are fixed. The password is a plain marker text, not a hash of some word,
// so a row made here suits tests that read or refuse access, not ones that verify a password.
inline boost::asio::awaitable<void> workspace(const db::Store& store, std::string id, std::string owner,
                                              std::string name, bool active = true) {
    constexpr db::Statement kInsert{
        "INSERT INTO tbl_wordspace (id, user_id, name, \"type\", password, is_active) "
        "VALUES ($1, $2, $3, 'Personal', 'stored-hash', $4)",
        "INSERT INTO tbl_wordspace (id, user_id, name, \"type\", password, is_active) "
        "VALUES (?, ?, ?, 'Personal', 'stored-hash', ?)"};
    auto p = db::params(std::move(id), std::move(owner), std::move(name), active);
    co_await store.execute(kInsert, std::move(p));
}

inline boost::asio::awaitable<void> member(const db::Store& store, std::string workspace_id, std::string user_id,
                                           std::string email, std::string role, std::string status) {
    // The row id is made by the database, since both expressions give 32 lowercase hex digits: md5
    // over a random number in PostgreSQL, 16 random bytes in SQLite. A caller that has to know the
    // id uses member_row instead.
    constexpr db::Statement kInsert{
        "INSERT INTO tbl_workspace_members (id, workspace_id, user_id, name, email, role, status, joined_at) "
        "VALUES (md5(random()::text), $1, $2, 'Member', $3, $4, $5, 0)",
        "INSERT INTO tbl_workspace_members (id, workspace_id, user_id, name, email, role, status, joined_at) "
        "VALUES (lower(hex(randomblob(16))), ?, ?, 'Member', ?, ?, ?, 0)"};
    auto p = db::params(std::move(workspace_id), std::move(user_id), std::move(email), std::move(role),
                        std::move(status));
    co_await store.execute(kInsert, std::move(p));
}

// invitee_user_id empty: an invitation by e-mail only.
inline boost::asio::awaitable<void> invite(const db::Store& store, std::string workspace_id,
                                           std::string invitee_user_id, std::string invitee_email, std::string role,
                                           std::string status) {
    // The times are fixed at created_at 0 and expires_at 600, so whether the invitation counts as
    // expired depends on the clock that the code under test compares them with. A test about
    // expiry should choose its own times through invite_row.
    constexpr db::Statement kInsert{
        "INSERT INTO tbl_workspace_invites (id, workspace_id, workspace_name, inviter_user_id, inviter_email, "
        "invitee_email, invitee_user_id, role, invite_code, status, created_at, expires_at) "
        "VALUES (md5(random()::text), $1, 'Name', 'inviter', 'inviter@x.test', $2, NULLIF($3, ''), $4, NULL, $5, 0, "
        "600)",
        "INSERT INTO tbl_workspace_invites (id, workspace_id, workspace_name, inviter_user_id, inviter_email, "
        "invitee_email, invitee_user_id, role, invite_code, status, created_at, expires_at) "
        "VALUES (lower(hex(randomblob(16))), ?, 'Name', 'inviter', 'inviter@x.test', ?, NULLIF(?, ''), ?, NULL, ?, "
        "0, 600)"};
    // The e-mail is bound before the user id, the reverse of this function's own argument order,
    // because the column list has invitee_email first.
    auto p = db::params(std::move(workspace_id), std::move(invitee_email), std::move(invitee_user_id),
                        std::move(role), std::move(status));
    co_await store.execute(kInsert, std::move(p));
}

inline boost::asio::awaitable<void> environment(const db::Store& store, std::string id, std::string workspace_id,
                                                std::string user_id, std::string name) {
    constexpr db::Statement kInsert{
        "INSERT INTO tbl_app_environments (id, user_id, workspace_id, name) VALUES ($1, $2, $3, $4)",
        "INSERT INTO tbl_app_environments (id, user_id, workspace_id, name) VALUES (?, ?, ?, ?)"};
    // user_id goes before workspace_id here, following the column list and not the argument order.
    // Both are strings, so a swap would compile and quietly attach the environment to the wrong
    // owner and workspace.
    auto p = db::params(std::move(id), std::move(user_id), std::move(workspace_id), std::move(name));
    co_await store.execute(kInsert, std::move(p));
}

inline boost::asio::awaitable<void> feature_flag(const db::Store& store, std::string workspace_id, std::string key) {
    // The flag is written as enabled, with is_enabled 1 in both dialects, so a test needs to name
    // only the workspace and the key.
    constexpr db::Statement kInsert{
        "INSERT INTO tbl_workspace_feature_flags (id, workspace_id, feature_key, is_enabled, updated_at) "
        "VALUES (md5(random()::text), $1, $2, 1, 0)",
        "INSERT INTO tbl_workspace_feature_flags (id, workspace_id, feature_key, is_enabled, updated_at) "
        "VALUES (lower(hex(randomblob(16))), ?, ?, 1, 0)"};
    auto p = db::params(std::move(workspace_id), std::move(key));
    co_await store.execute(kInsert, std::move(p));
}
// A member row with every column chosen.
struct Member {
    std::string id;
    std::string workspace_id;
    std::string user_id;
    std::string name;
    std::string email;
    // The defaults describe an ordinary active editor, so a test can name just the columns it is
    // about.
    std::string role = "Editor";
    std::string status = "active";
    std::int64_t joined_at = 0;
    std::optional<std::string> feature_overrides;
};
inline boost::asio::awaitable<void> member_row(const db::Store& store, Member m) {
    constexpr db::Statement kInsert{
        "INSERT INTO tbl_workspace_members (id, workspace_id, user_id, name, email, role, status, joined_at, "
        "feature_overrides) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
        "INSERT INTO tbl_workspace_members (id, workspace_id, user_id, name, email, role, status, joined_at, "
        "feature_overrides) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"};
    // The fields are copied, not moved, and joined_at is bound as a 64-bit integer. The nullable
    // column goes through optional_text because it may hold no value.
    auto p = db::params(m.id, m.workspace_id, m.user_id, m.name, m.email, m.role, m.status, m.joined_at,
                        db::optional_text(m.feature_overrides));
    co_await store.execute(kInsert, std::move(p));
}

// An invitation with every column that the member routes read chosen.
struct Invite {
    std::string id;
    std::string workspace_id;
    std::string invitee_email;
    std::optional<std::string> invitee_user_id;
    std::string role = "Editor";
    std::string status = "pending";
    std::int64_t created_at = 0;
    // Left at their defaults, created_at and expires_at are both 0, so the invitation has no
    // lifetime at all. Set them when expiry matters.
    std::int64_t expires_at = 0;
};
// Unlike invite, the SQL has no NULLIF here: the optional itself says whether there is an invitee
// id, and an empty string is not turned into null by the statement.
inline boost::asio::awaitable<void> invite_row(const db::Store& store, Invite i) {
    constexpr db::Statement kInsert{
        "INSERT INTO tbl_workspace_invites (id, workspace_id, workspace_name, inviter_user_id, inviter_email, "
        "invitee_email, invitee_user_id, role, invite_code, status, created_at, expires_at) "
        "VALUES ($1, $2, 'Name', 'inviter', 'inviter@x.test', $3, $4, $5, NULL, $6, $7, $8)",
        "INSERT INTO tbl_workspace_invites (id, workspace_id, workspace_name, inviter_user_id, inviter_email, "
        "invitee_email, invitee_user_id, role, invite_code, status, created_at, expires_at) "
        "VALUES (?, ?, 'Name', 'inviter', 'inviter@x.test', ?, ?, ?, NULL, ?, ?, ?)"};
    auto p = db::params(i.id, i.workspace_id, i.invitee_email, db::optional_text(i.invitee_user_id), i.role, i.status,
                        i.created_at, i.expires_at);
    co_await store.execute(kInsert, std::move(p));
}

// Every row of a statement in its PostgreSQL form (the SQLite form replaces
// $1 by ?1), each column as text ("NULL" for null) joined by "|".
inline boost::asio::awaitable<std::vector<std::string>> text_rows(const db::Store& store, std::string sql,
                                                                  std::string param) {
    std::string lite = sql;
    // The search restarts from the front after each replacement and ends because ?1 no longer
    // contains $1. The numbered form matters when the parameter is used twice: "a = $1 OR b = $1"
    // becomes "a = ?1 OR b = ?1", which still needs one bound value, where two bare question marks
    // would need two.
    for (auto at = lite.find("$1"); at != std::string::npos; at = lite.find("$1")) lite.replace(at, 2, "?1");
    auto p = db::params(std::move(param));
    // The lambda copies everything into owned strings, so the result does not depend on the row
    // set after the callback returns.
    co_return co_await store.with_rows(db::Statement{sql, lite}, std::move(p), [](const auto& r) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < r.size(); ++i) {
            std::string line;
            for (std::size_t c = 0; c < r.columns().size(); ++c) {
                auto v = db::get<std::optional<std::string>>(r, i, c);
                // A row of "x", null and "3" becomes "x|NULL|3". A column that really holds the
                // text NULL looks the same as a null one.
                line += (c ? "|" : "") + v.value_or("NULL");
            }
            out.push_back(line);
        }
        return out;
    });
}


// How many rows of table have this workspace_id.
inline boost::asio::awaitable<std::int64_t> count_in(const db::Store& store, std::string table,
                                                     std::string workspace_id) {
    // SQL cannot bind a table name, so table is joined into the text and must be a fixed name
    // whose table has a workspace_id column. Only the id is bound.
    std::string pg = "SELECT COUNT(*) FROM " + table + " WHERE workspace_id = $1";
    std::string lite = "SELECT COUNT(*) FROM " + table + " WHERE workspace_id = ?";
    auto p = db::params(std::move(workspace_id));
    co_return co_await store.fetch_scalar<std::int64_t>(db::Statement{pg, lite}, std::move(p));
}

}  // namespace korvi::test::workspace_rows
