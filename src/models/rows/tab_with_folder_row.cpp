/*
 * Builds a saved request together with its folder's details from one joined row, then writes both
 * as a single flat JSON object. The shared columns are left to TabFields for reading and writing;
 * this code adds just the folder columns and workspace_id.
 */
#include "models/rows/tab_with_folder_row.hpp"

namespace korvi::models {
namespace {

// These initializers are positional and the five after the base share one type, so swapping two
// lines would compile and silently put, say, the folder's colour into its name.
template <class Rows>
TabWithFolderRow read_tab(const Rows& rows, std::size_t i) {
    using std::optional, std::string;
    // A braced list runs in order: the columns are read as the fields stand.
    return TabWithFolderRow{
        TabFields::read(rows, i),
        db::get<optional<string>>(rows, i, "folder_name"),
        db::get<optional<string>>(rows, i, "folder_color"),
        db::get<optional<string>>(rows, i, "folder_icons"),
        db::get<optional<string>>(rows, i, "parent_id"),
        db::get_if_present<optional<string>>(rows, i, "workspace_id"),
    };
}

}  // namespace

TabWithFolderRow TabWithFolderRow::from_pg_row(const db::PgRows& rows, std::size_t row) { return read_tab(rows, row); }
TabWithFolderRow TabWithFolderRow::from_sqlite_row(const db::SqliteRows& rows, std::size_t row) {
    return read_tab(rows, row);
}

void TabWithFolderRow::serialize(json::Writer& w) const {
    w.begin_object();
    write_members(w);
    w.field("folder_name", folder_name)
        .field("folder_color", folder_color)
        .field("folder_icons", folder_icons)
        .field("parent_id", parent_id)
        .field("workspace_id", workspace_id)
        .end_object();
}

}  // namespace korvi::models
