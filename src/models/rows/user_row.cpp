/*
 * Loads an account row with its credentials into a UserRow and writes a reduced JSON form of it.
 * Reading and writing are deliberately unequal: the struct holds the real password hash, code and
 * token for use in the server, while the JSON has null in their place. A record rebuilt from that
 * JSON would therefore lack them.
 */
#include "models/rows/user_row.hpp"

namespace korvi::models {
namespace {

template <class Rows>
UserRow read(const Rows& rows, std::size_t i) {
    using std::optional, std::string;
    return UserRow{
        .id = db::get_or_empty<string>(rows, i, "id"),
        .first_name = db::get_or_empty<string>(rows, i, "first_name"),
        .email = db::get_or_empty<string>(rows, i, "email"),
        .password = db::get_or_empty<string>(rows, i, "password"),
        .is_active = db::get_or_empty<bool>(rows, i, "is_active"),
        .is_verified = db::get_or_empty<bool>(rows, i, "is_verified"),
        .otp_code = db::get<optional<string>>(rows, i, "otp_code"),
        .otp_purpose = db::get<optional<string>>(rows, i, "otp_purpose"),
        .otp_expires_at = db::get<optional<string>>(rows, i, "otp_expires_at"),
        .token = db::get<optional<string>>(rows, i, "token"),
    };
}

}  // namespace

UserRow UserRow::from_pg_row(const db::PgRows& rows, std::size_t row) { return read(rows, row); }
UserRow UserRow::from_sqlite_row(const db::SqliteRows& rows, std::size_t row) { return read(rows, row); }

// The purpose and expiry of the code are still written with their values; only the code itself is
// blanked. A new secret column needs nullptr here too, since field() with the member would send it
// out.
void UserRow::serialize(json::Writer& w) const {
    w.begin_object()
        .field("id", id)
        .field("first_name", first_name)
        .field("email", email)
        .field("password", nullptr)
        .field("is_active", is_active)
        .field("is_verified", is_verified)
        .field("otp_code", nullptr)
        .field("otp_purpose", otp_purpose)
        .field("otp_expires_at", otp_expires_at)
        .field("token", nullptr)
        .end_object();
}

}  // namespace korvi::models
