#pragma once

#include "db/row_reader.hpp"
#include "json/writer.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace korvi::models {

// A row of tbl_user_master.
struct UserRow {
    std::string id;
    std::string first_name;
    std::string email;
    std::string password;  // the stored password hash
    bool is_active = false;
    bool is_verified = false;
    std::optional<std::string> otp_code;
    std::optional<std::string> otp_purpose;
    std::optional<std::string> otp_expires_at;
    std::optional<std::string> token;  // the session token

    static UserRow from_pg_row(const db::PgRows& rows, std::size_t row);
    static UserRow from_sqlite_row(const db::SqliteRows& rows, std::size_t row);
    // The password, the code and the session token never leave the server:
    // their keys are written with null.
    void serialize(json::Writer& w) const;
};

}  // namespace korvi::models
