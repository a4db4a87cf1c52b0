#pragma once

#include "db/row_reader.hpp"
#include "json/writer.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace korvi::models {

// A row of tbl_workspace_members (also projected from invitations by the
// member list); joined_at is Unix milliseconds.
struct WorkspaceMemberRow {
    std::string id;
    std::string workspace_id;
    std::string user_id;
    std::string name;
    std::string email;
    std::string role;
    std::string status;
    std::int64_t joined_at = 0;
    std::optional<std::string> feature_overrides;

    static WorkspaceMemberRow from_pg_row(const db::PgRows& rows, std::size_t row);
    static WorkspaceMemberRow from_sqlite_row(const db::SqliteRows& rows, std::size_t row);
    void serialize(json::Writer& w) const;
};

}  // namespace korvi::models
