// Deleting saved requests and folders, with tombstones of the removed ids.
#include "service/tab_service.hpp"

#include "error/app_error.hpp"
#include "service/tab_internal.hpp"
#include "service/tab_visibility.hpp"

#include <boost/asio/this_coro.hpp>

namespace korvi::service::tab_service {
namespace {

using db::SqlParams;
using tab_visibility::Probe;

// ---- Statements.

constexpr db::Statement kTabWorkspace{.postgres = "SELECT workspace_id FROM tbl_new_tab WHERE id = $1",
                                      .sqlite = "SELECT workspace_id FROM tbl_new_tab WHERE id = ?"};
constexpr db::Statement kFolderWorkspace{.postgres = "SELECT workspace_id FROM tbl_folder_name WHERE id = $1",
                                         .sqlite = "SELECT workspace_id FROM tbl_folder_name WHERE id = ?"};
// Both texts take the tab id as their only parameter. The Postgres text also serves
// delete_tab_in_cloud, which sends it straight to the pool.
constexpr db::Statement kDeleteTab{.postgres = "DELETE FROM tbl_new_tab WHERE id = $1",
                                   .sqlite = "DELETE FROM tbl_new_tab WHERE id = ?"};

// The tabs of the folder and of its direct children, those children, the folder.
constexpr std::string_view kPgDeleteFolderTabs =
    "DELETE FROM tbl_new_tab WHERE folder_id = $1 OR folder_id IN (SELECT id FROM tbl_folder_name WHERE parent_id = "
    "$1)";
// Must run after the tab deletion above, whose subquery finds the children by parent_id. With the
// children gone first, their tabs would no longer match.
constexpr std::string_view kPgDeleteChildFolders = "DELETE FROM tbl_folder_name WHERE parent_id = $1";
constexpr std::string_view kPgDeleteFolder = "DELETE FROM tbl_folder_name WHERE id = $1";
constexpr std::string_view kSqliteDeleteFolderTabs =
    "DELETE FROM tbl_new_tab WHERE folder_id = ?1 OR folder_id IN (SELECT id FROM tbl_folder_name WHERE parent_id = "
    "?1)";
// A plain ? in a statement with one parameter takes the first value, as ?1 does, so one parameter
// list serves each SQLite statement of the folder deletion.
constexpr std::string_view kSqliteDeleteChildFolders = "DELETE FROM tbl_folder_name WHERE parent_id = ?";
constexpr std::string_view kSqliteDeleteFolder = "DELETE FROM tbl_folder_name WHERE id = ?";

// Tombstones. The cloud keeps the first deletion time; the local store
// refreshes it. SQLite 3.15 has no upsert and INSERT OR REPLACE is not used:
// the UPDATE refreshes what is there, the INSERT OR IGNORE adds what is not.
constexpr std::string_view kPgTombstone =
    "INSERT INTO tbl_deleted_records (id, entity_type, deleted_at) VALUES ($1, $2, CURRENT_TIMESTAMP) "
    "ON CONFLICT (id) DO NOTHING";
constexpr std::string_view kSqliteRefreshTombstone =
    "UPDATE tbl_deleted_records SET entity_type = ?2, deleted_at = datetime('now') WHERE id = ?1";
constexpr std::string_view kSqliteAddTombstone =
    "INSERT OR IGNORE INTO tbl_deleted_records (id, entity_type, deleted_at) VALUES (?1, ?2, datetime('now'))";
// For the rows a folder deletion is about to remove (?1 the folder id).
constexpr std::string_view kSqliteRefreshTabTombstones =
    "UPDATE tbl_deleted_records SET entity_type = 'tab', deleted_at = datetime('now') WHERE id IN "
    "(SELECT id FROM tbl_new_tab WHERE folder_id = ?1 OR folder_id IN "
    "(SELECT id FROM tbl_folder_name WHERE parent_id = ?1))";
// Takes the ids from tbl_new_tab itself, so it records something only while the tabs still stand.
// The kind is a literal because one statement covers many rows and the folder id is the only
// parameter.
constexpr std::string_view kSqliteAddTabTombstones =
    "INSERT OR IGNORE INTO tbl_deleted_records (id, entity_type, deleted_at) "
    "SELECT id, 'tab', datetime('now') FROM tbl_new_tab WHERE folder_id = ?1 OR folder_id IN "
    "(SELECT id FROM tbl_folder_name WHERE parent_id = ?1)";
constexpr std::string_view kSqliteRefreshChildTombstones =
    "UPDATE tbl_deleted_records SET entity_type = 'folder', deleted_at = datetime('now') WHERE id IN "
    "(SELECT id FROM tbl_folder_name WHERE parent_id = ?1)";
constexpr std::string_view kSqliteAddChildTombstones =
    "INSERT OR IGNORE INTO tbl_deleted_records (id, entity_type, deleted_at) "
    "SELECT id, 'folder', datetime('now') FROM tbl_folder_name WHERE parent_id = ?1";

// ---- Steps.

Task<std::optional<std::string>> workspace_of(const db::Store& store, const db::Statement& statement,
                                              std::string_view id) {
    // A missing row, a null workspace and a failed query all end as nullopt. The result only
    // addresses the collection event, so a failed lookup does not stop the deletion.
    try {
        auto p = db::params(std::string(id));
        co_return co_await store.with_rows(statement, std::move(p), [](const auto& rows) {
            return rows.size() == 0 ? std::optional<std::string>()
                                    : db::get<std::optional<std::string>>(rows, 0, "workspace_id");
        });
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

// A failing statement inside the local deletion is passed over (SQLite undoes
// that statement alone); the transaction goes on.
void run_ignoring_failure(db::SqliteConnection& c, std::string_view sql, const SqlParams& p) {
    // Only AppError is passed over. Any other exception leaves the function and ends the caller's
    // lambda too.
    try {
        c.query(sql, p);
    } catch (const AppError&) {
    }
}

// Both statements share the parameters ?1 (id) and ?2 (kind). For a new id the UPDATE touches no
// row and the INSERT adds it; for a recorded id the UPDATE sets kind and time, and the INSERT is
// ignored.
void write_tombstone(db::SqliteConnection& c, const std::string& id, std::string_view kind) {
    auto p = db::params(id, std::string(kind));
    run_ignoring_failure(c, kSqliteRefreshTombstone, p);
    run_ignoring_failure(c, kSqliteAddTombstone, p);
}

// The cloud steps of a local deletion, each failure passed over; the queue
// logs the task as failed when one did fail.
Task<void> delete_tab_in_cloud(db::PgPool cloud, std::string id) {
    // Kept until the loop is over, so that the tombstone is still written when the DELETE fails.
    // If both fail, the later exception is the one rethrown.
    std::exception_ptr failure;
    for (auto sql : {std::string_view(kDeleteTab.postgres), kPgTombstone}) {
        try {
            // The statements differ in their parameters: the tombstone needs the kind as $2, the
            // DELETE takes the id alone. The comparison is by text, so the two statements must
            // stay different.
            auto p = sql == kPgTombstone ? db::params(id, std::string("tab")) : db::params(id);
            co_await cloud.query(std::string(sql), std::move(p));
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

// Tabs go before child folders, and these before the folder, because the first statement finds the
// children's tabs through rows the second removes. For folder F with child C, the tabs of F and C
// go first, then C, then F. A failing step does not hold back the later ones.
Task<void> delete_folder_in_cloud(db::PgPool cloud, std::string id) {
    std::exception_ptr failure;
    for (auto sql : {kPgDeleteFolderTabs, kPgDeleteChildFolders, kPgDeleteFolder, kPgTombstone}) {
        try {
            auto p = sql == kPgTombstone ? db::params(id, std::string("folder")) : db::params(id);
            co_await cloud.query(std::string(sql), std::move(p));
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
    }
    // Rethrown only after the last step, so the queue learns of a failure without the remaining
    // statements being skipped.
    if (failure) std::rethrow_exception(failure);
}

// When a cloud pool has appeared meanwhile, the cloud copy goes before the
// answer, behind the copies already queued (a create queued earlier would
// otherwise bring the row back).
Task<void> delete_in_cloud_if_connected(const db::AppState& state, const std::optional<db::PgPool>& cloud,
                                        std::string kind, std::string id,
                                        Task<void> (*remove)(db::PgPool, std::string)) {
    if (!cloud) co_return;
    // The lambda is no coroutine itself: it calls remove, which takes pool and id by value and so
    // keeps its own copies while it is suspended. The id is copied here before the next line moves
    // it away.
    db::MirrorTask task = [pool = *cloud, id, remove]() { return remove(pool, id); };
    co_await state.mirror_queue.run(std::move(kind), std::move(id), std::move(task));
}

bool has_parent(const models::FolderRow& folder) { return folder.parent_id.has_value(); }

}  // namespace

// The answer depends on the store. In the cloud it is true once the DELETE has run, whether or not
// a row matched; locally it is true only when a row went. A hidden tab returns is_cloud(), which
// is just what a missing id gives in either store, so the caller cannot tell the two apart.
Task<bool> delete_tab(const db::AppState& state, const Caller& caller, std::string_view id) {
    db::Store store = co_await db::Store::from(state);
    // Another user's tab answers as a missing one, and stays.
    if (co_await tab_visibility::probe_tab(store, caller, id) == Probe::hidden) {
        // A missing tab also publishes its event without a workspace, so the event gives nothing
        // away about a hidden one.
        publish_collection_event(state, std::nullopt);
        co_return store.is_cloud();
    }
    // An owned copy, because the parameters, the lambda and the queued task need a string rather
    // than the caller's view.
    const std::string tab_id(id);

    if (store.is_cloud()) {
        // Read before the DELETE, as afterwards no row is left to tell which workspace the event
        // belongs to.
        std::optional<std::string> workspace = co_await workspace_of(store, kTabWorkspace, id);
        auto p = db::params(tab_id);
        // Outside the try on purpose of the result: a failure here reaches the caller, and neither
        // tombstone nor event follows. The tombstone's own failure is passed over, since the tab
        // is already gone.
        co_await store.execute(kDeleteTab, std::move(p));
        try {
            auto t = db::params(tab_id, std::string("tab"));
            co_await store.cloud()->query(std::string(kPgTombstone), std::move(t));
        } catch (const std::exception&) {
        }
        publish_collection_event(state, workspace);
        co_return true;
    }

    // Loaded before the deletion, because the log entry needs the name, the method and the
    // previous state. If the read fails, the deletion still goes on, but without a log entry and
    // with an event that names no workspace.
    std::optional<rows::OwnedTab> tab;
    try {
        tab = co_await rows::find_tab(store, caller, id);
    } catch (const std::exception&) {
    }
    auto remove = [tab_id](db::SqliteConnection& c) {
        // The count is taken before the tombstone statements run, so they have no part in the
        // answer. A failing DELETE throws and leaves no tombstone; a DELETE that matches nothing
        // still writes one.
        auto removed = c.query(kDeleteTab.sqlite, db::params(tab_id)).rows_affected();
        write_tombstone(c, tab_id, "tab");
        return removed;
    };
    std::int64_t removed = co_await store.local()->with_connection(std::move(remove));
    // Asked for after the local deletion, so a pool connected while that ran is still found.
    std::optional<db::PgPool> cloud = co_await db::get_cloud_pool(state);
    if (tab) {
        // The entry is filed under the tab's owner, who need not be the caller.
        models::SyncLogRow entry{
            .id = {},
            .user_id = tab->owner_id,
            .user_name = std::nullopt,
            .action = "DELETE_EVERYONE",
            .entity_type = "tab",
            .entity_id = tab_id,
            .entity_name = tab->row.name,
            .details = "Deleted request '" + tab->row.name + "' (" + tab->row.method_name + ") (local + cloud)",
            .previous_state = rows::pretty(tab->row),
            .new_state = std::nullopt,
            .created_at = {},
        };
        co_await insert_sync_log(state, cloud, std::move(entry));
    }
    co_await delete_in_cloud_if_connected(state, cloud, "delete_tab", tab_id, delete_tab_in_cloud);
    publish_collection_event(state, tab ? tab->row.workspace_id : std::nullopt);
    // Only the local row counts here, whatever happened in the cloud.
    co_return removed > 0;
}

// Follows the same paths as delete_tab, and a hidden folder likewise answers as a missing one. The
// deletion takes in the folder, its direct children and the tabs of both.
Task<bool> delete_folder(const db::AppState& state, const Caller& caller, std::string_view id) {
    db::Store store = co_await db::Store::from(state);
    if (co_await tab_visibility::probe_folder(store, caller, id) == Probe::hidden) {
        publish_collection_event(state, std::nullopt);
        co_return store.is_cloud();
    }
    const std::string folder_id(id);

    if (store.is_cloud()) {
        std::optional<std::string> workspace = co_await workspace_of(store, kFolderWorkspace, id);
        // A failure in either statement is passed over, and the order is again tabs first, then
        // children.
        for (auto sql : {kPgDeleteFolderTabs, kPgDeleteChildFolders}) {
            try {
                auto p = db::params(folder_id);
                co_await store.cloud()->query(std::string(sql), std::move(p));
            } catch (const std::exception&) {
            }
        }
        // The folder row itself decides the answer: its failure is reported.
        auto p = db::params(folder_id);
        co_await store.cloud()->query(std::string(kPgDeleteFolder), std::move(p));
        try {
            auto t = db::params(folder_id, std::string("folder"));
            co_await store.cloud()->query(std::string(kPgTombstone), std::move(t));
        } catch (const std::exception&) {
        }
        publish_collection_event(state, workspace);
        co_return true;
    }

    // Loaded while the row and its parent link still exist; the log entry and the event are built
    // from it after the deletion.
    std::optional<models::FolderRow> folder;
    try {
        folder = co_await rows::find_folder(store, caller, id);
    } catch (const std::exception&) {
    }
    // Tombstones first, while the ids they record still stand; all of it or
    // nothing, so a failing last DELETE leaves no half-deleted tree.
    auto remove = [folder_id](db::SqliteConnection& c) {
        // One list for all the statements below, since each takes the folder id as its only
        // parameter.
        auto p = db::params(folder_id);
        write_tombstone(c, folder_id, "folder");
        run_ignoring_failure(c, kSqliteRefreshTabTombstones, p);
        run_ignoring_failure(c, kSqliteAddTabTombstones, p);
        run_ignoring_failure(c, kSqliteRefreshChildTombstones, p);
        run_ignoring_failure(c, kSqliteAddChildTombstones, p);
        // The tombstone statements above select from the rows removed from here on, so none of
        // them may move below this line.
        run_ignoring_failure(c, kSqliteDeleteFolderTabs, p);
        run_ignoring_failure(c, kSqliteDeleteChildFolders, p);
        // Not wrapped in run_ignoring_failure: an error here must leave the lambda for the
        // transaction to be undone. The count covers the folder row alone, not its tabs or
        // children.
        return c.query(kSqliteDeleteFolder, p).rows_affected();
    };
    std::int64_t removed = co_await store.local()->transaction(std::move(remove));
    std::optional<db::PgPool> cloud = co_await db::get_cloud_pool(state);
    co_await delete_in_cloud_if_connected(state, cloud, "delete_folder", folder_id, delete_folder_in_cloud);
    if (folder) {
        // Only the log tells the two kinds apart; the tombstone says "folder" for a collection as
        // well.
        std::string kind = has_parent(*folder) ? "folder" : "collection";
        models::FolderRow before = *folder;
        // The parent's name comes from a join and is no column of the folder row, so the previous
        // state is logged without it.
        before.parent_name.reset();
        models::SyncLogRow entry{
            .id = {},
            .user_id = folder->user_id,
            .user_name = std::nullopt,
            .action = "DELETE_EVERYONE",
            .entity_type = kind,
            .entity_id = folder->id,
            .entity_name = folder->name,
            .details = "Deleted " + kind + " '" + folder->name + "' (local + cloud)",
            .previous_state = rows::pretty(before),
            .new_state = std::nullopt,
            .created_at = {},
        };
        co_await insert_sync_log(state, cloud, std::move(entry));
    }
    publish_collection_event(state, folder ? folder->workspace_id : std::nullopt);
    co_return removed > 0;
}

}  // namespace korvi::service::tab_service
