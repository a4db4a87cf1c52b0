/*
 * Reads an environment from a result row of either engine and writes it as JSON. Writing is split
 * in two: write_members lists the members, and serialize puts the braces around them.
 * EnvironmentDetail reuses the first part to add its own member to the same object.
 */
#include "models/rows/environment_row.hpp"

namespace korvi::models {
namespace {

template <class Rows>
EnvironmentRow read(const Rows& rows, std::size_t i) {
    using std::optional, std::string;
    return EnvironmentRow{
        .id = db::get_or_empty<string>(rows, i, "id"),
        .user_id = db::get_or_empty<string>(rows, i, "user_id"),
        .workspace_id = db::get_or_empty<string>(rows, i, "workspace_id"),
        .name = db::get_or_empty<string>(rows, i, "name"),
        .color_code = db::get<optional<string>>(rows, i, "color_code"),
        .icons = db::get<optional<string>>(rows, i, "icons"),
    };
}

}  // namespace

EnvironmentRow EnvironmentRow::from_pg_row(const db::PgRows& rows, std::size_t row) { return read(rows, row); }
EnvironmentRow EnvironmentRow::from_sqlite_row(const db::SqliteRows& rows, std::size_t row) { return read(rows, row); }

// The stand-alone form, a complete object.
void EnvironmentRow::serialize(json::Writer& w) const {
    w.begin_object();
    write_members(w);
    w.end_object();
}

// A member added here also appears in EnvironmentDetail, so its name must not be "key_values".
void EnvironmentRow::write_members(json::Writer& w) const {
    w.field("id", id)
        .field("user_id", user_id)
        .field("workspace_id", workspace_id)
        .field("name", name)
        .field("color_code", color_code)
        .field("icons", icons);
}

}  // namespace korvi::models
