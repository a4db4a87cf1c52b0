/*
 * Loads a workspace row from either backend and writes it as JSON, either as a whole object or as
 * bare members for a caller that has its own object open. The stored password is read into the
 * struct but goes out as null.
 */
#include "models/rows/workspace_row.hpp"

namespace korvi::models {
namespace {

template <class Rows>
WorkspaceRow read(const Rows& rows, std::size_t i) {
    using std::optional, std::string;
    // The column is called type, while the field and the JSON key are workspace_type; a statement
    // has to return it under the shorter name.
    return WorkspaceRow{
        .id = db::get<string>(rows, i, "id"),
        .user_id = db::get<string>(rows, i, "user_id"),
        .name = db::get<string>(rows, i, "name"),
        .workspace_type = db::get<string>(rows, i, "type"),
        .password = db::get<optional<string>>(rows, i, "password"),
        .color_code = db::get<optional<string>>(rows, i, "color_code"),
        .icons = db::get<optional<string>>(rows, i, "icons"),
        .is_active = db::get<bool>(rows, i, "is_active"),
    };
}

}  // namespace

WorkspaceRow WorkspaceRow::from_pg_row(const db::PgRows& rows, std::size_t row) { return read(rows, row); }
WorkspaceRow WorkspaceRow::from_sqlite_row(const db::SqliteRows& rows, std::size_t row) { return read(rows, row); }

void WorkspaceRow::serialize(json::Writer& w) const {
    w.begin_object();
    write_members(w);
    w.end_object();
}

// Opens and closes nothing, so it must be called between begin_object and end_object, as serialize
// does.
void WorkspaceRow::write_members(json::Writer& w) const {
    w.field("id", id)
        .field("user_id", user_id)
        .field("name", name)
        .field("workspace_type", workspace_type)
        .field("password", nullptr)
        .field("color_code", color_code)
        .field("icons", icons)
        .field("is_active", is_active);
}

}  // namespace korvi::models
