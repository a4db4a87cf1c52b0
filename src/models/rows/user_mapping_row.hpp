/*
 * Declares the plain mapping between a user and an invited user, without the invited user's
 * details.
 */
#pragma once

#include "db/row_reader.hpp"
#include "json/writer.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace korvi::models {

// A row of tbl_user_mapping.
struct UserMappingRow {
    std::string id;
    std::string user_id;
    std::string invite_user_id;
    // The default keeps a hand-built record from holding an indeterminate flag.
    bool is_invite = false;
    bool is_active = false;

    static UserMappingRow from_pg_row(const db::PgRows& rows, std::size_t row);
    static UserMappingRow from_sqlite_row(const db::SqliteRows& rows, std::size_t row);
    void serialize(json::Writer& w) const;
};

}  // namespace korvi::models
