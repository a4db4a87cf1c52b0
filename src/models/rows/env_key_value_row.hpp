/*
 * The record of one environment variable, filled from either engine and written as JSON.
 */
#pragma once

#include "db/row_reader.hpp"
#include "json/writer.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace korvi::models {

// A row of tbl_app_env_key_values.
struct EnvKeyValueRow {
    std::string id;
    std::string user_id;
    std::string app_env_id;
    std::string key;
    // A variable without a value differs from one whose value is the empty text.
    std::optional<std::string> values;
    std::optional<std::string> description;
    std::optional<std::string> color_code;
    std::optional<std::string> icons;
    bool is_active = false;

    // Both factories return a separate record and leave rows unchanged.
    static EnvKeyValueRow from_pg_row(const db::PgRows& rows, std::size_t row);
    static EnvKeyValueRow from_sqlite_row(const db::SqliteRows& rows, std::size_t row);
    void serialize(json::Writer& w) const;
};

}  // namespace korvi::models
