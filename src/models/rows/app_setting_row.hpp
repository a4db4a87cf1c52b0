/*
 * A settings record that can be filled from either engine and written as JSON.
 */
#pragma once

#include "db/row_reader.hpp"
#include "json/writer.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace korvi::models {

// A row of tbl_app_setting.
struct AppSettingRow {
    std::string id;
    std::string user_id;
    // No version and an empty version text are two different states.
    std::optional<std::string> used_version;
    std::optional<std::string> latest_version;

    // row is the position within rows, not the record's id.
    static AppSettingRow from_pg_row(const db::PgRows& rows, std::size_t row);
    static AppSettingRow from_sqlite_row(const db::SqliteRows& rows, std::size_t row);
    void serialize(json::Writer& w) const;
};

}  // namespace korvi::models
