/*
 * Maps an environment variable's row from either engine to a record, and the record to JSON. Both
 * factories call the same read, so a column added there serves PostgreSQL and SQLite alike.
 * serialize then writes the members in the order of the struct.
 */
#include "models/rows/env_key_value_row.hpp"

namespace korvi::models {
namespace {

template <class Rows>
EnvKeyValueRow read(const Rows& rows, std::size_t i) {
    using std::optional, std::string;
    // The columns read with get_or_empty fill plain fields, which cannot say that a value was
    // missing. The optional fields, from values to icons, can.
    return EnvKeyValueRow{
        .id = db::get_or_empty<string>(rows, i, "id"),
        .user_id = db::get_or_empty<string>(rows, i, "user_id"),
        .app_env_id = db::get_or_empty<string>(rows, i, "app_env_id"),
        .key = db::get_or_empty<string>(rows, i, "key"),
        .values = db::get<optional<string>>(rows, i, "values"),
        .description = db::get<optional<string>>(rows, i, "description"),
        .color_code = db::get<optional<string>>(rows, i, "color_code"),
        .icons = db::get<optional<string>>(rows, i, "icons"),
        .is_active = db::get_or_empty<bool>(rows, i, "is_active"),
    };
}

}  // namespace

EnvKeyValueRow EnvKeyValueRow::from_pg_row(const db::PgRows& rows, std::size_t row) { return read(rows, row); }
EnvKeyValueRow EnvKeyValueRow::from_sqlite_row(const db::SqliteRows& rows, std::size_t row) { return read(rows, row); }

// A new field must be added here as well as in read, or it never reaches the reply.
void EnvKeyValueRow::serialize(json::Writer& w) const {
    w.begin_object()
        .field("id", id)
        .field("user_id", user_id)
        .field("app_env_id", app_env_id)
        .field("key", key)
        .field("values", values)
        .field("description", description)
        .field("color_code", color_code)
        .field("icons", icons)
        .field("is_active", is_active)
        .end_object();
}

}  // namespace korvi::models
