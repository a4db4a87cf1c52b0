#pragma once

#include "models/rows/tab_row.hpp"

namespace korvi::models {

// A saved request left-joined with its folder: the folder members are absent
// for a tab without a folder or whose folder is gone.
struct TabWithFolderRow : TabFields {
    std::optional<std::string> folder_name;
    std::optional<std::string> folder_color;
    std::optional<std::string> folder_icons;
    std::optional<std::string> parent_id;  // the parent of the tab's folder
    std::optional<std::string> workspace_id;  // absent when the statement leaves the column out

    static TabWithFolderRow from_pg_row(const db::PgRows& rows, std::size_t row);
    static TabWithFolderRow from_sqlite_row(const db::SqliteRows& rows, std::size_t row);
    void serialize(json::Writer& w) const;
};

}  // namespace korvi::models
