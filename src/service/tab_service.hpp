#pragma once

#include "db/app_state.hpp"
#include "db/store.hpp"
#include "models/dto/collection_dto.hpp"
#include "models/replies/collection_tree.hpp"
#include "models/rows/folder_row.hpp"
#include "models/rows/sync_log_row.hpp"
#include "models/rows/tab_row.hpp"
#include "models/rows/tab_with_folder_row.hpp"
#include "service/workspace_access.hpp"
#include "utils/task.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Collections: saved requests ("tabs"), folders and collections (folders
// without a parent), the parent rows they need, the sync log, tombstones of
// deleted rows and the copies of local writes into the cloud database. Every operation
// acts for the signed-in caller, runs on the store chosen at its start and
// throws AppError; none sees HTTP types.
namespace korvi::service::tab_service {

using workspace_access::Caller;

// ---- Saved requests.

// The tab with that id, active or not; 404 "Tab not found with id: <id>" also
// when the caller may not see it.
Task<models::TabRow> get_tab(const db::AppState& state, const Caller& caller, std::string_view id);
// The caller's visible active tabs, oldest first; with a workspace (trimmed;
// an id or a name) only those of that workspace. env_id is not used.
Task<std::vector<models::TabRow>> list_tabs(const db::AppState& state, const Caller& caller,
                                            std::string_view env_id, std::optional<std::string> workspace_id);
// Creates the tab, or overwrites the one with the body's id (keeping its
// environment, folder, active flag and creation time).
Task<models::TabRow> create_tab(const db::AppState& state, const Caller& caller, models::CreateNewTabDto dto);
Task<models::TabRow> update_tab(const db::AppState& state, const Caller& caller, std::string_view id,
                                models::UpdateNewTabDto dto);
// Deletes the tab and leaves a tombstone. Locally: whether a row went (the
// cloud copy, when a pool appeared, is deleted before the answer); in the
// cloud: true. A tab the caller may not see answers as a missing one and
// stays, without a tombstone.
Task<bool> delete_tab(const db::AppState& state, const Caller& caller, std::string_view id);
// The caller's visible active tabs with their folder's name, colour, icons and
// parent, oldest first; with a workspace only those of that workspace.
Task<std::vector<models::TabWithFolderRow>> list_tabs_with_folder(const db::AppState& state, const Caller& caller,
                                                                  std::string_view env_id,
                                                                  std::optional<std::string> workspace_id);

// ---- Folders; a folder without a parent is a collection.

Task<models::FolderRow> create_folder(const db::AppState& state, const Caller& caller,
                                      models::CreateFolderNameDto dto);
// The caller's visible folders by name; with a workspace only those of it.
Task<std::vector<models::FolderRow>> list_folders(const db::AppState& state, const Caller& caller,
                                                  std::string_view env_id, std::optional<std::string> workspace_id);
// 404 "Folder not found with id: <id>" also when the caller may not see it.
Task<models::FolderRow> update_folder(const db::AppState& state, const Caller& caller, std::string_view id,
                                      models::UpdateFolderNameDto dto);
// Deletes the folder, its direct child folders and the tabs of both (deeper
// folders go by the schema's cascade, their tabs stay without a folder),
// with tombstones. Answers as delete_tab does.
Task<bool> delete_folder(const db::AppState& state, const Caller& caller, std::string_view id);

// The visible folders, each with its own tabs in list order, and the tabs in
// no folder.
Task<models::CollectionTree> get_collection_tree(const db::AppState& state, const Caller& caller,
                                                 std::string_view env_id, std::optional<std::string> workspace_id);
// The tree of two lists in one pass; a tab whose folder is not listed is left out.
models::CollectionTree build_tree(std::vector<models::FolderRow> folders, std::vector<models::TabRow> tabs);

// ---- Parent rows.

struct OwnerRows {
    std::string environment_id;
    std::string owner_id;
    std::string workspace_id;
    // On the local store the owner, workspace and environment inserts are
    // left to the create's own write transaction (one commit for the whole
    // create: a commit of the in-memory store costs time in its size).
    std::vector<std::pair<std::string_view, db::SqlParams>> local_inserts;
};

// Makes sure the owner user, the workspace (by id, by a name among those the
// caller may read, else a new one; none given: the caller's default) and the
// environment (by id or name; a new one named after the reference, "Dev"
// when blank) exist before a row is written below them, in the store and, when
// the store is the cloud, in the local store as well (on the local store the
// caller runs local_inserts first in its write). Throws 403 for a workspace
// id the caller may not use.
Task<OwnerRows> ensure_owner_rows(const db::AppState& state, const db::Store& store, const Caller& caller,
                                  const std::optional<std::string>& workspace_ref, std::string_view environment_ref);

// ---- Sync log (kept in the local store; copied to the cloud when a pool is given).

// Appends the entry, with a new id and the time of now (the entry's own id
// and created_at are not read); failures are dropped, the write it records
// stands.
Task<void> insert_sync_log(const db::AppState& state, const std::optional<db::PgPool>& cloud,
                           models::SyncLogRow entry);
// The caller's entries, newest first; a negative limit lists them all.
Task<std::vector<models::SyncLogRow>> list_sync_logs(const db::AppState& state, const Caller& caller,
                                                     std::int64_t limit);

// ---- Cloud copies of local writes, run by the mirror queue.

// The owner, workspace and environment seeded, the folder copied when the
// cloud lacks it, the tab upserted, its tombstone cleared.
Task<void> mirror_create_tab(models::TabRow tab, std::string owner_id, std::string workspace_id,
                             db::SqlitePool local, db::PgPool cloud);
// The tab's fields set, or the tab inserted when the cloud lacks it.
Task<void> mirror_update_tab(models::TabRow tab, db::PgPool cloud);
// The folder upserted (its parent only when the cloud has it), its tombstone cleared.
Task<void> mirror_create_folder(models::FolderRow folder, db::PgPool cloud);
// The folder's fields set; a folder the cloud lacks stays missing.
Task<void> mirror_update_folder(models::FolderRow folder, db::PgPool cloud);

// ---- For the benchmarks: the statements the saved-request routes run, by
// name, so that the reference server runs the same texts.
using NamedStatements = std::vector<std::pair<std::string, db::Statement>>;
NamedStatements route_statements();

// ---- Shared with the folder operations.

// A folder reference that means "no folder": blank, "null" or "undefined" in
// any ASCII letter case, once trimmed.
bool is_no_folder(std::string_view reference);
// The event of a collection change: the row's workspace, else "all".
void publish_collection_event(const db::AppState& state, const std::optional<std::string>& workspace_id);

}  // namespace korvi::service::tab_service
