/*
 * Declares the record of one invitation to a workspace, with its inviter, invitee, role and
 * lifetime.
 */
#pragma once

#include "db/row_reader.hpp"
#include "json/writer.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace korvi::models {

// A row of tbl_workspace_invites; created_at and expires_at are Unix seconds.
struct WorkspaceInviteRow {
    std::string id;
    std::string workspace_id;
    std::string workspace_name;
    std::string inviter_user_id;
    std::string inviter_email;
    std::string invitee_email;
    // Optional, so an invitation can be held by email alone, with no user id.
    std::optional<std::string> invitee_user_id;
    std::string role;
    std::optional<std::string> invite_code;
    std::string status;
    // Both times share one unit and can be subtracted directly: a difference of 86400 is one day.
    std::int64_t created_at = 0;
    std::int64_t expires_at = 0;

    static WorkspaceInviteRow from_pg_row(const db::PgRows& rows, std::size_t row);
    static WorkspaceInviteRow from_sqlite_row(const db::SqliteRows& rows, std::size_t row);
    void serialize(json::Writer& w) const;
};

}  // namespace korvi::models
