#pragma once

#include "db/sql_param.hpp"
#include "db/store.hpp"
#include "error/app_error.hpp"
#include "models/rows/folder_row.hpp"
#include "models/rows/tab_row.hpp"
#include "service/tab_service.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the files of the collection service share: the statements and
// bindings of a saved-request row, the reads on a given store.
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

// A create brings a deleted id back: its tombstone goes.
constexpr db::Statement kClearTombstone{.postgres = "DELETE FROM tbl_deleted_records WHERE id = $1",
                                        .sqlite = "DELETE FROM tbl_deleted_records WHERE id = ?"};

// The ten texts of a tab, name to body_type.
inline void append_fields(db::SqlParams& p, const models::TabFields& t) {
    p.emplace_back(t.name);
    p.emplace_back(t.method_name);
    p.emplace_back(db::optional_text(t.tab_name));
    p.emplace_back(db::optional_text(t.payload));
    p.emplace_back(db::optional_text(t.headers));
    p.emplace_back(db::optional_text(t.authorization));
    p.emplace_back(db::optional_text(t.color_code));
    p.emplace_back(db::optional_text(t.icons));
    p.emplace_back(db::optional_text(t.protocol));
    p.emplace_back(db::optional_text(t.body_type));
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
    p.emplace_back(db::optional_text(folder));
    append_fields(p, t);
    p.emplace_back(t.is_active);
    p.emplace_back(db::optional_text(t.workspace_id));
    return p;
}

// A tab as the caller sees it, with the user it is booked to (its
// environment's owner).
struct OwnedTab {
    models::TabRow row;
    std::string owner_id;

    template <class Rows>
    static OwnedTab read(const Rows& rows, std::size_t i) {
        return OwnedTab{db::read_row<models::TabRow>(rows, i), db::get_or_empty<std::string>(rows, i, "owner_id")};
    }
    static OwnedTab from_pg_row(const db::PgRows& rows, std::size_t i) { return read(rows, i); }
    static OwnedTab from_sqlite_row(const db::SqliteRows& rows, std::size_t i) { return read(rows, i); }
};

Task<std::optional<OwnedTab>> find_tab(const db::Store& store, const Caller& caller, std::string_view id);
// The folder with its parent's name, when the caller sees it.
Task<std::optional<models::FolderRow>> find_folder(const db::Store& store, const Caller& caller,
                                                   std::string_view id);

inline constexpr std::string_view kCannotUseFolder = "You do not have access to this folder.";
inline AppError folder_not_found(std::string_view id) {
    return AppError::not_found("Folder not found with id: " + std::string(id));
}
// The id of a folder of that name among those the caller sees.
Task<std::optional<std::string>> find_folder_id_by_name(const db::Store& store, const Caller& caller,
                                                        std::string_view name);

// The lists on one store; the workspace reference trimmed, blank for none.
Task<std::vector<models::TabRow>> list_tabs_on(const db::Store& store, const Caller& caller,
                                               const std::optional<std::string>& workspace);
Task<std::vector<models::FolderRow>> list_folders_on(const db::Store& store, const Caller& caller,
                                                     const std::optional<std::string>& workspace);

// The named statements of the owner-row and sync-log files (route_statements).
void add_owner_row_statements(NamedStatements& out);
void add_sync_log_statements(NamedStatements& out);

// The parent rows ensure_owner_rows left to the write transaction; a failure
// is passed over, as the row's own insert then reports what is missing.
inline void write_local_inserts(db::SqliteConnection& c, const OwnerRows& owner) {
    for (const auto& [sql, p] : owner.local_inserts) {
        try {
            c.query(sql, p);
        } catch (const AppError&) {
        }
    }
}

// A sync-log row ready to be written locally and copied to the cloud.
struct SyncLogInsert {
    std::string id;
    db::SqlParams params;
};
SyncLogInsert sync_log_insert(const models::SyncLogRow& entry);
// Locally, inside a write; a failure is passed over.
void write_sync_log(db::SqliteConnection& c, const SyncLogInsert& row);
// The cloud copy, queued when a pool is given.
void copy_sync_log(const db::AppState& state, const std::optional<db::PgPool>& cloud,
                   const boost::asio::any_io_executor& executor, SyncLogInsert row);

// Best-effort steps: a failure does not change the reply.
inline Task<void> ignore_failure(Task<void> step) {
    try {
        co_await std::move(step);
    } catch (const std::exception&) {
    }
}

inline Task<void> execute_ignoring_failure(const db::Store& store, const db::Statement& statement, db::SqlParams p) {
    try {
        co_await store.execute(statement, std::move(p));
    } catch (const std::exception&) {
    }
}

// The pretty JSON of a row for the sync log; none when it cannot be written.
template <class Row>
std::optional<std::string> pretty(const Row& row) {
    try {
        return row.serialize_pretty();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace korvi::service::tab_service::rows
