#pragma once

#include "db/sql_param.hpp"
#include "db/store.hpp"
#include "models/rows/tab_row.hpp"

#include <optional>
#include <string>
#include <string_view>

// The statements and bindings of a saved-request row that the route path and
// its cloud copies share.
namespace korvi::service::tab_service::rows {

// The fields of an update; also the copies of an update into the other store.
constexpr db::Statement kUpdateTab{
    .postgres = "UPDATE tbl_new_tab SET name = $1, method_name = $2, tab_name = $3, payload = $4, headers = $5, "
                "\"authorization\" = $6, color_code = $7, icons = $8, protocol = $9, body_type = $10, "
                "is_active = $11 WHERE id = $12",
    .sqlite = "UPDATE tbl_new_tab SET name = ?, method_name = ?, tab_name = ?, payload = ?, headers = ?, "
              "\"authorization\" = ?, color_code = ?, icons = ?, protocol = ?, body_type = ?, is_active = ? "
              "WHERE id = ?"};

// An updated tab that the cloud lacks.
constexpr std::string_view kPgInsertUpdatedTab =
    "INSERT INTO tbl_new_tab (id, app_env_id, folder_id, name, method_name, tab_name, payload, headers, "
    "\"authorization\", color_code, icons, protocol, body_type, is_active, workspace_id) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15) "
    "ON CONFLICT (id) DO UPDATE SET name = EXCLUDED.name, method_name = EXCLUDED.method_name, "
    "tab_name = EXCLUDED.tab_name, payload = EXCLUDED.payload, headers = EXCLUDED.headers, "
    "\"authorization\" = EXCLUDED.\"authorization\", color_code = EXCLUDED.color_code, icons = EXCLUDED.icons, "
    "protocol = EXCLUDED.protocol, body_type = EXCLUDED.body_type, is_active = EXCLUDED.is_active";

inline db::SqlParam text_or_null(const std::optional<std::string>& v) {
    return v ? db::SqlParam(*v) : db::SqlParam();
}

// The ten texts of a tab, name to body_type.
inline void append_fields(db::SqlParams& p, const models::TabFields& t) {
    p.emplace_back(t.name);
    p.emplace_back(t.method_name);
    p.emplace_back(text_or_null(t.tab_name));
    p.emplace_back(text_or_null(t.payload));
    p.emplace_back(text_or_null(t.headers));
    p.emplace_back(text_or_null(t.authorization));
    p.emplace_back(text_or_null(t.color_code));
    p.emplace_back(text_or_null(t.icons));
    p.emplace_back(text_or_null(t.protocol));
    p.emplace_back(text_or_null(t.body_type));
}

// kUpdateTab's values for the tab.
inline db::SqlParams update_params(const models::TabRow& t) {
    db::SqlParams p;
    p.reserve(12);
    append_fields(p, t);
    p.emplace_back(t.is_active);
    p.emplace_back(t.id);
    return p;
}

// The fifteen columns of a whole row, in the order of the INSERT statements;
// the folder as given.
inline db::SqlParams insert_params(const models::TabRow& t, const std::optional<std::string>& folder) {
    db::SqlParams p;
    p.reserve(15);
    p.emplace_back(t.id);
    p.emplace_back(t.app_env_id);
    p.emplace_back(text_or_null(folder));
    append_fields(p, t);
    p.emplace_back(t.is_active);
    p.emplace_back(text_or_null(t.workspace_id));
    return p;
}

}  // namespace korvi::service::tab_service::rows
