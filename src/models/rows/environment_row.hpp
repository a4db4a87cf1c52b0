#pragma once

#include "db/row_reader.hpp"
#include "json/writer.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace korvi::models {

// A row of tbl_app_environments.
struct EnvironmentRow {
    std::string id;
    std::string user_id;
    std::string workspace_id;
    std::string name;
    std::optional<std::string> color_code;
    std::optional<std::string> icons;

    static EnvironmentRow from_pg_row(const db::PgRows& rows, std::size_t row);
    static EnvironmentRow from_sqlite_row(const db::SqliteRows& rows, std::size_t row);
    void serialize(json::Writer& w) const;
    // The members without the braces, for records that extend this one.
    void write_members(json::Writer& w) const;
};

}  // namespace korvi::models
