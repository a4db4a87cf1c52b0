#pragma once

#include "db/row_reader.hpp"
#include "json/writer.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace korvi::models {

// A row of tbl_sync_logs (kept on SQLite only). previous_state and new_state
// hold the pretty JSON text of a row and are written as strings.
struct SyncLogRow {
    std::string id;
    std::string user_id;
    std::optional<std::string> user_name;
    std::string action;
    std::string entity_type;
    std::optional<std::string> entity_id;
    std::optional<std::string> entity_name;
    std::optional<std::string> details;
    std::optional<std::string> previous_state;
    std::optional<std::string> new_state;
    std::string created_at;

    static SyncLogRow from_sqlite_row(const db::SqliteRows& rows, std::size_t row);
    void serialize(json::Writer& w) const;
};

}  // namespace korvi::models
