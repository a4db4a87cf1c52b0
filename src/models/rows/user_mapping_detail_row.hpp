#pragma once

#include "db/row_reader.hpp"
#include "json/writer.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace korvi::models {

// A mapping joined with the invited user (first_name and email are the invited
// user's).
struct UserMappingDetailRow {
    std::string id;
    std::string user_id;
    std::string invite_user_id;
    std::string first_name;
    std::string email;
    bool is_invite = false;
    bool is_active = false;

    static UserMappingDetailRow from_pg_row(const db::PgRows& rows, std::size_t row);
    static UserMappingDetailRow from_sqlite_row(const db::SqliteRows& rows, std::size_t row);
    void serialize(json::Writer& w) const;
};

}  // namespace korvi::models
