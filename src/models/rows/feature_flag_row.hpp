#pragma once

#include "db/row_reader.hpp"
#include "json/writer.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace korvi::models {

// A row of tbl_workspace_feature_flags. The column is an integer on both
// engines: PostgreSQL statements select "(is_enabled = 1) as is_enabled".
// updated_at is Unix milliseconds.
struct FeatureFlagRow {
    std::string id;
    std::string workspace_id;
    std::string feature_key;
    bool is_enabled = false;
    std::int64_t updated_at = 0;

    static FeatureFlagRow from_pg_row(const db::PgRows& rows, std::size_t row);
    static FeatureFlagRow from_sqlite_row(const db::SqliteRows& rows, std::size_t row);
    void serialize(json::Writer& w) const;
};

}  // namespace korvi::models
