/*
 * Reads a folder from a result row of either engine and writes it as JSON, compact through a
 * writer or as pretty text. serialize and FolderWithTabs both build on write_members, so the
 * folder's members are listed once.
 */
#include "models/rows/folder_row.hpp"

namespace korvi::models {
namespace {

template <class Rows>
FolderRow read(const Rows& rows, std::size_t i) {
    using std::optional, std::string;
    // parent_name and workspace_id go through get_if_present, unlike the columns of the folder
    // itself; use it for a column that some statements do not select.
    return FolderRow{
        .id = db::get_or_empty<string>(rows, i, "id"),
        .user_id = db::get_or_empty<string>(rows, i, "user_id"),
        .app_env_id = db::get_or_empty<string>(rows, i, "app_env_id"),
        .parent_id = db::get<optional<string>>(rows, i, "parent_id"),
        .name = db::get_or_empty<string>(rows, i, "name"),
        .created_at = db::get_or_empty<string>(rows, i, "created_at"),
        .color_code = db::get<optional<string>>(rows, i, "color_code"),
        .icons = db::get<optional<string>>(rows, i, "icons"),
        .parent_name = db::get_if_present<optional<string>>(rows, i, "parent_name"),
        .workspace_id = db::get_if_present<optional<string>>(rows, i, "workspace_id"),
    };
}

}  // namespace

FolderRow FolderRow::from_pg_row(const db::PgRows& rows, std::size_t row) { return read(rows, row); }
FolderRow FolderRow::from_sqlite_row(const db::SqliteRows& rows, std::size_t row) { return read(rows, row); }

void FolderRow::serialize(json::Writer& w) const {
    w.begin_object();
    write_members(w);
    w.end_object();
}

// Opens and closes nothing: the caller supplies the object and may add members after these, as
// FolderWithTabs does with "tabs".
void FolderRow::write_members(json::Writer& w) const {
    w.field("id", id)
        .field("user_id", user_id)
        .field("app_env_id", app_env_id)
        .field("parent_id", parent_id)
        .field("name", name)
        .field("created_at", created_at)
        .field("color_code", color_code)
        .field("icons", icons)
        .field("parent_name", parent_name)
        .field("workspace_id", workspace_id);
}

// Needs no writer from the caller and returns the text by value.
std::string FolderRow::serialize_pretty() const { return json::to_pretty_string(*this); }

}  // namespace korvi::models
