/*
 * Converts a user-mapping row from either backend into a UserMappingRow and writes it as a JSON
 * object. The two factories differ only in the row set they accept; the template reader does the
 * work for both.
 */
#include "models/rows/user_mapping_row.hpp"

namespace korvi::models {
namespace {

template <class Rows>
UserMappingRow read(const Rows& rows, std::size_t i) {
    using std::string;
    // The flags are requested as bool for both backends, which leaves any difference in how they
    // are stored to the row reader.
    return UserMappingRow{
        .id = db::get_or_empty<string>(rows, i, "id"),
        .user_id = db::get_or_empty<string>(rows, i, "user_id"),
        .invite_user_id = db::get_or_empty<string>(rows, i, "invite_user_id"),
        .is_invite = db::get_or_empty<bool>(rows, i, "is_invite"),
        .is_active = db::get_or_empty<bool>(rows, i, "is_active"),
    };
}

}  // namespace

UserMappingRow UserMappingRow::from_pg_row(const db::PgRows& rows, std::size_t row) { return read(rows, row); }
UserMappingRow UserMappingRow::from_sqlite_row(const db::SqliteRows& rows, std::size_t row) { return read(rows, row); }

void UserMappingRow::serialize(json::Writer& w) const {
    w.begin_object()
        .field("id", id)
        .field("user_id", user_id)
        .field("invite_user_id", invite_user_id)
        .field("is_invite", is_invite)
        .field("is_active", is_active)
        .end_object();
}

}  // namespace korvi::models
