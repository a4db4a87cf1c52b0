#pragma once

#include "db/sql_param.hpp"
#include "db/store.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

// Workspace, member, invitation and environment rows written straight into a
// store, for tests of the rules that read them.
namespace korvi::test::workspace_rows {

inline boost::asio::awaitable<void> user(const db::Store& store, std::string id, std::string email) {
    constexpr db::Statement kInsert{
        "INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified) "
        "VALUES ($1, 'Test', $2, '', TRUE, TRUE)",
        "INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified) "
        "VALUES (?, 'Test', ?, '', 1, 1)"};
    auto p = db::params(std::move(id), std::move(email));
    co_await store.execute(kInsert, std::move(p));
}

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
    constexpr db::Statement kInsert{
        "INSERT INTO tbl_workspace_invites (id, workspace_id, workspace_name, inviter_user_id, inviter_email, "
        "invitee_email, invitee_user_id, role, invite_code, status, created_at, expires_at) "
        "VALUES (md5(random()::text), $1, 'Name', 'inviter', 'inviter@x.test', $2, NULLIF($3, ''), $4, NULL, $5, 0, "
        "600)",
        "INSERT INTO tbl_workspace_invites (id, workspace_id, workspace_name, inviter_user_id, inviter_email, "
        "invitee_email, invitee_user_id, role, invite_code, status, created_at, expires_at) "
        "VALUES (lower(hex(randomblob(16))), ?, 'Name', 'inviter', 'inviter@x.test', ?, NULLIF(?, ''), ?, NULL, ?, "
        "0, 600)"};
    auto p = db::params(std::move(workspace_id), std::move(invitee_email), std::move(invitee_user_id),
                        std::move(role), std::move(status));
    co_await store.execute(kInsert, std::move(p));
}

inline boost::asio::awaitable<void> environment(const db::Store& store, std::string id, std::string workspace_id,
                                                std::string user_id, std::string name) {
    constexpr db::Statement kInsert{
        "INSERT INTO tbl_app_environments (id, user_id, workspace_id, name) VALUES ($1, $2, $3, $4)",
        "INSERT INTO tbl_app_environments (id, user_id, workspace_id, name) VALUES (?, ?, ?, ?)"};
    auto p = db::params(std::move(id), std::move(user_id), std::move(workspace_id), std::move(name));
    co_await store.execute(kInsert, std::move(p));
}

inline boost::asio::awaitable<void> feature_flag(const db::Store& store, std::string workspace_id, std::string key) {
    constexpr db::Statement kInsert{
        "INSERT INTO tbl_workspace_feature_flags (id, workspace_id, feature_key, is_enabled, updated_at) "
        "VALUES (md5(random()::text), $1, $2, 1, 0)",
        "INSERT INTO tbl_workspace_feature_flags (id, workspace_id, feature_key, is_enabled, updated_at) "
        "VALUES (lower(hex(randomblob(16))), ?, ?, 1, 0)"};
    auto p = db::params(std::move(workspace_id), std::move(key));
    co_await store.execute(kInsert, std::move(p));
}

// How many rows of table have this workspace_id.
inline boost::asio::awaitable<std::int64_t> count_in(const db::Store& store, std::string table,
                                                     std::string workspace_id) {
    std::string pg = "SELECT COUNT(*) FROM " + table + " WHERE workspace_id = $1";
    std::string lite = "SELECT COUNT(*) FROM " + table + " WHERE workspace_id = ?";
    auto p = db::params(std::move(workspace_id));
    co_return co_await store.fetch_scalar<std::int64_t>(db::Statement{pg, lite}, std::move(p));
}

}  // namespace korvi::test::workspace_rows
