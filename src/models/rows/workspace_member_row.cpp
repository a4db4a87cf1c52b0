/*
 * Takes one workspace-member row from either backend to a WorkspaceMemberRow and then to a JSON
 * object. The factories only choose the row set type; the template reader names the columns once
 * for both.
 */
#include "models/rows/workspace_member_row.hpp"

namespace korvi::models {
namespace {

template <class Rows>
WorkspaceMemberRow read(const Rows& rows, std::size_t i) {
    using std::optional, std::string;
    // joined_at is asked for as 64 bits because present-day Unix milliseconds do not fit in 32.
    // Just feature_overrides may be absent; the others are read as plain values.
    return WorkspaceMemberRow{
        .id = db::get<string>(rows, i, "id"),
        .workspace_id = db::get<string>(rows, i, "workspace_id"),
        .user_id = db::get<string>(rows, i, "user_id"),
        .name = db::get<string>(rows, i, "name"),
        .email = db::get<string>(rows, i, "email"),
        .role = db::get<string>(rows, i, "role"),
        .status = db::get<string>(rows, i, "status"),
        .joined_at = db::get<std::int64_t>(rows, i, "joined_at"),
        .feature_overrides = db::get<optional<string>>(rows, i, "feature_overrides"),
    };
}

}  // namespace

WorkspaceMemberRow WorkspaceMemberRow::from_pg_row(const db::PgRows& rows, std::size_t row) { return read(rows, row); }
WorkspaceMemberRow WorkspaceMemberRow::from_sqlite_row(const db::SqliteRows& rows, std::size_t row) { return read(rows, row); }

// feature_overrides is passed on as a string, so any structure in its text is not merged into this
// object.
void WorkspaceMemberRow::serialize(json::Writer& w) const {
    w.begin_object()
        .field("id", id)
        .field("workspace_id", workspace_id)
        .field("user_id", user_id)
        .field("name", name)
        .field("email", email)
        .field("role", role)
        .field("status", status)
        .field("joined_at", joined_at)
        .field("feature_overrides", feature_overrides)
        .end_object();
}

}  // namespace korvi::models
