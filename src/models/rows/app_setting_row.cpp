/*
 * Turns a result row of either database into a settings record and writes that record as JSON.
 * Both factories go through one read template, so the engines share a single list of column names.
 */
#include "models/rows/app_setting_row.hpp"

namespace korvi::models {
namespace {

template <class Rows>
AppSettingRow read(const Rows& rows, std::size_t i) {
    using std::optional, std::string;
    // Designated initializers must follow the order of the fields in the struct, or this does not
    // compile.
    return AppSettingRow{
        .id = db::get<string>(rows, i, "id"),
        .user_id = db::get<string>(rows, i, "user_id"),
        .used_version = db::get<optional<string>>(rows, i, "used_version"),
        .latest_version = db::get<optional<string>>(rows, i, "latest_version"),
    };
}

}  // namespace

AppSettingRow AppSettingRow::from_pg_row(const db::PgRows& rows, std::size_t row) { return read(rows, row); }
AppSettingRow AppSettingRow::from_sqlite_row(const db::SqliteRows& rows, std::size_t row) { return read(rows, row); }

void AppSettingRow::serialize(json::Writer& w) const {
    w.begin_object()
        .field("id", id)
        .field("user_id", user_id)
        .field("used_version", used_version)
        .field("latest_version", latest_version)
        .end_object();
}

}  // namespace korvi::models
