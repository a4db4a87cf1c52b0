#pragma once

#include "db/row_reader.hpp"
#include "json/writer.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace korvi::models {

// A row of tbl_folder_name, usually joined with its parent folder for
// parent_name. Some statements leave out parent_name or workspace_id.
struct FolderRow {
    std::string id;
    std::string user_id;
    std::string app_env_id;
    std::optional<std::string> parent_id;
    std::string name;
    std::string created_at;
    std::optional<std::string> color_code;
    std::optional<std::string> icons;
    std::optional<std::string> parent_name;  // absent when the statement leaves the column out
    std::optional<std::string> workspace_id;  // absent when the statement leaves the column out

    static FolderRow from_pg_row(const db::PgRows& rows, std::size_t row);
    static FolderRow from_sqlite_row(const db::SqliteRows& rows, std::size_t row);
    void serialize(json::Writer& w) const;
    // The members without the braces, for records that extend this one.
    void write_members(json::Writer& w) const;
    // The pretty JSON text that the sync log stores.
    std::string serialize_pretty() const;
};

}  // namespace korvi::models
