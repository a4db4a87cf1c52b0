/*
 * Maps one workspace-invitation row to a WorkspaceInviteRow and writes it as a JSON object. The
 * PostgreSQL and SQLite factories both call the template reader, so each statement must supply the
 * same columns in types that convert to those asked for here. The record is a plain copy of the
 * row: expiry is not judged here, and status is passed on as stored.
 */
#include "models/rows/workspace_invite_row.hpp"

namespace korvi::models {
namespace {

template <class Rows>
WorkspaceInviteRow read(const Rows& rows, std::size_t i) {
    using std::optional, std::string;
    return WorkspaceInviteRow{
        .id = db::get<string>(rows, i, "id"),
        .workspace_id = db::get<string>(rows, i, "workspace_id"),
        .workspace_name = db::get<string>(rows, i, "workspace_name"),
        .inviter_user_id = db::get<string>(rows, i, "inviter_user_id"),
        .inviter_email = db::get<string>(rows, i, "inviter_email"),
        .invitee_email = db::get<string>(rows, i, "invitee_email"),
        .invitee_user_id = db::get<optional<string>>(rows, i, "invitee_user_id"),
        .role = db::get<string>(rows, i, "role"),
        .invite_code = db::get<optional<string>>(rows, i, "invite_code"),
        .status = db::get<string>(rows, i, "status"),
        .created_at = db::get<std::int64_t>(rows, i, "created_at"),
        .expires_at = db::get<std::int64_t>(rows, i, "expires_at"),
    };
}

}  // namespace

WorkspaceInviteRow WorkspaceInviteRow::from_pg_row(const db::PgRows& rows, std::size_t row) { return read(rows, row); }
WorkspaceInviteRow WorkspaceInviteRow::from_sqlite_row(const db::SqliteRows& rows, std::size_t row) { return read(rows, row); }

// Both times go out as the integers that were read, with no conversion to text.
void WorkspaceInviteRow::serialize(json::Writer& w) const {
    w.begin_object()
        .field("id", id)
        .field("workspace_id", workspace_id)
        .field("workspace_name", workspace_name)
        .field("inviter_user_id", inviter_user_id)
        .field("inviter_email", inviter_email)
        .field("invitee_email", invitee_email)
        .field("invitee_user_id", invitee_user_id)
        .field("role", role)
        .field("invite_code", invite_code)
        .field("status", status)
        .field("created_at", created_at)
        .field("expires_at", expires_at)
        .end_object();
}

}  // namespace korvi::models
