/*
 * Loads a user mapping along with the invited user's name and email, and writes the result as one
 * flat JSON object. Both backends share the template reader, so their statements have to expose
 * the same column names, including first_name and email from the joined user.
 */
#include "models/rows/user_mapping_detail_row.hpp"

namespace korvi::models {
namespace {

template <class Rows>
UserMappingDetailRow read(const Rows& rows, std::size_t i) {
    using std::string;
    // No field here is optional: once read, the struct has no way to say that a value was absent.
    return UserMappingDetailRow{
        .id = db::get_or_empty<string>(rows, i, "id"),
        .user_id = db::get_or_empty<string>(rows, i, "user_id"),
        .invite_user_id = db::get_or_empty<string>(rows, i, "invite_user_id"),
        .first_name = db::get_or_empty<string>(rows, i, "first_name"),
        .email = db::get_or_empty<string>(rows, i, "email"),
        .is_invite = db::get_or_empty<bool>(rows, i, "is_invite"),
        .is_active = db::get_or_empty<bool>(rows, i, "is_active"),
    };
}

}  // namespace

UserMappingDetailRow UserMappingDetailRow::from_pg_row(const db::PgRows& rows, std::size_t row) { return read(rows, row); }
UserMappingDetailRow UserMappingDetailRow::from_sqlite_row(const db::SqliteRows& rows, std::size_t row) { return read(rows, row); }

// Keys repeat the column names, so renaming one changes what clients receive.
void UserMappingDetailRow::serialize(json::Writer& w) const {
    w.begin_object()
        .field("id", id)
        .field("user_id", user_id)
        .field("invite_user_id", invite_user_id)
        .field("first_name", first_name)
        .field("email", email)
        .field("is_invite", is_invite)
        .field("is_active", is_active)
        .end_object();
}

}  // namespace korvi::models
