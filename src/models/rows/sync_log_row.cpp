/*
 * Carries one sync-log row from a SQLite result into a SyncLogRow and from there into a JSON
 * object. A single factory feeds the file-local reader, and the writer later receives the same
 * fields under the same names. No state outlives a call.
 */
#include "models/rows/sync_log_row.hpp"

namespace korvi::models {
namespace {

template <class Rows>
SyncLogRow read(const Rows& rows, std::size_t i) {
    using std::optional, std::string;
    // Fields the struct declares as plain strings go through get_or_empty, the optional ones
    // through get with an optional type. A field that changes between the two has to change its
    // reader as well.
    return SyncLogRow{
        .id = db::get_or_empty<string>(rows, i, "id"),
        .user_id = db::get_or_empty<string>(rows, i, "user_id"),
        .user_name = db::get<optional<string>>(rows, i, "user_name"),
        .action = db::get_or_empty<string>(rows, i, "action"),
        .entity_type = db::get_or_empty<string>(rows, i, "entity_type"),
        .entity_id = db::get<optional<string>>(rows, i, "entity_id"),
        .entity_name = db::get<optional<string>>(rows, i, "entity_name"),
        .details = db::get<optional<string>>(rows, i, "details"),
        .previous_state = db::get<optional<string>>(rows, i, "previous_state"),
        .new_state = db::get<optional<string>>(rows, i, "new_state"),
        .created_at = db::get_or_empty<string>(rows, i, "created_at"),
    };
}

}  // namespace

SyncLogRow SyncLogRow::from_sqlite_row(const db::SqliteRows& rows, std::size_t row) { return read(rows, row); }

// The two state fields already hold JSON text, but field() gets them as strings, so a client has
// to parse them a second time to reach their members.
void SyncLogRow::serialize(json::Writer& w) const {
    w.begin_object()
        .field("id", id)
        .field("user_id", user_id)
        .field("user_name", user_name)
        .field("action", action)
        .field("entity_type", entity_type)
        .field("entity_id", entity_id)
        .field("entity_name", entity_name)
        .field("details", details)
        .field("previous_state", previous_state)
        .field("new_state", new_state)
        .field("created_at", created_at)
        .end_object();
}

}  // namespace korvi::models
