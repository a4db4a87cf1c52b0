/*
 * Reads saved-request rows and writes them as JSON in two layers. TabFields handles the shared
 * columns, and TabRow adds workspace_id around them. The shared writer emits members only, so the
 * caller must have an object open before calling it and must close it afterwards. The shared
 * reader is a template defined here and instantiated for both row sets, which lets other records
 * build on it.
 */
#include "models/rows/tab_row.hpp"

namespace korvi::models {

template <class Rows>
TabFields TabFields::read(const Rows& rows, std::size_t i) {
    using std::optional, std::string;
    return TabFields{
        .id = db::get_or_empty<string>(rows, i, "id"),
        .app_env_id = db::get_or_empty<string>(rows, i, "app_env_id"),
        .folder_id = db::get<optional<string>>(rows, i, "folder_id"),
        .name = db::get_or_empty<string>(rows, i, "name"),
        .method_name = db::get_or_empty<string>(rows, i, "method_name"),
        .tab_name = db::get<optional<string>>(rows, i, "tab_name"),
        .payload = db::get<optional<string>>(rows, i, "payload"),
        .headers = db::get<optional<string>>(rows, i, "headers"),
        .authorization = db::get<optional<string>>(rows, i, "authorization"),
        .color_code = db::get<optional<string>>(rows, i, "color_code"),
        .icons = db::get<optional<string>>(rows, i, "icons"),
        .protocol = db::get<optional<string>>(rows, i, "protocol"),
        .body_type = db::get<optional<string>>(rows, i, "body_type"),
        .is_active = db::get_or_empty<bool>(rows, i, "is_active"),
        .created_at = db::get_or_empty<string>(rows, i, "created_at"),
    };
}

// The template body is visible only in this source file. Without these two instantiations, another
// source file that calls TabFields::read would fail to link; a further row set type needs its own
// line.
template TabFields TabFields::read(const db::PgRows&, std::size_t);
template TabFields TabFields::read(const db::SqliteRows&, std::size_t);

void TabFields::write_members(json::Writer& w) const {
    w.field("id", id)
        .field("app_env_id", app_env_id)
        .field("folder_id", folder_id)
        .field("name", name)
        .field("method_name", method_name)
        .field("tab_name", tab_name)
        .field("payload", payload)
        .field("headers", headers)
        .field("authorization", authorization)
        .field("color_code", color_code)
        .field("icons", icons)
        .field("protocol", protocol)
        .field("body_type", body_type)
        .field("is_active", is_active)
        .field("created_at", created_at);
}

namespace {

// Named read_tab because a plain read inside a TabRow member would find the inherited
// TabFields::read first and yield a TabFields.
template <class Rows>
TabRow read_tab(const Rows& rows, std::size_t i) {
    // The first initializer fills the base class, the second the one member TabRow adds.
    return TabRow{
        TabFields::read(rows, i),
        db::get_if_present<std::optional<std::string>>(rows, i, "workspace_id"),
    };
}

}  // namespace

TabRow TabRow::from_pg_row(const db::PgRows& rows, std::size_t row) { return read_tab(rows, row); }
TabRow TabRow::from_sqlite_row(const db::SqliteRows& rows, std::size_t row) { return read_tab(rows, row); }

// The shared members come first and workspace_id last, all in the one object opened here.
void TabRow::serialize(json::Writer& w) const {
    w.begin_object();
    write_members(w);
    w.field("workspace_id", workspace_id);
    w.end_object();
}

std::string TabRow::serialize_pretty() const { return json::to_pretty_string(*this); }

}  // namespace korvi::models
