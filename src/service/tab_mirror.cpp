// Cloud copies of saved requests written to the local store while a cloud
// database was connected. They run one at a time on the mirror queue.
#include "service/tab_service.hpp"
#include "utils/settings.hpp"

#include "config/app_config.hpp"
#include "config/env.hpp"
#include "error/app_error.hpp"
#include "models/rows/folder_row.hpp"
#include "models/rows/user_row.hpp"
#include "service/password_hash.hpp"
#include "service/tab_internal.hpp"
#include "service/user_service.hpp"
#include "utils/log.hpp"
#include "utils/offload.hpp"
#include "utils/text.hpp"

#include <spdlog/spdlog.h>

namespace korvi::service::tab_service {
namespace {

using db::SqlParams;
using models::TabRow;

// ---- Statements: all on the cloud, but for the local folder read.

// The owner as the local store knows them (never their session token).
constexpr std::string_view kPgSeedOwner =
    "INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified) "
    "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (id) DO NOTHING";
// Used when the local store yields no owner row. is_verified is left to the column's default,
// while kPgSeedOwner carries the local value.
constexpr std::string_view kPgSeedDefaultOwner =
    "INSERT INTO tbl_user_master (id, first_name, email, password, is_active) "
    "VALUES ($1, 'Default User', $2, $3, TRUE) ON CONFLICT (id) DO NOTHING";
// The name is fixed at 'dev' whatever the local workspace is called; a row the cloud already has
// keeps its own name and owner.
constexpr std::string_view kPgSeedWorkspace =
    "INSERT INTO tbl_wordspace (id, user_id, name, \"type\", is_active) VALUES ($1, $2, 'dev', 'Personal', TRUE) "
    "ON CONFLICT (id) DO NOTHING";
constexpr std::string_view kPgSeedEnvironment =
    "INSERT INTO tbl_app_environments (id, user_id, workspace_id, name, color_code, icons) "
    "VALUES ($1, $2, $3, 'Dev', '#10b981', 'globe') ON CONFLICT (id) DO NOTHING";

constexpr std::string_view kPgFolderExists = "SELECT id FROM tbl_folder_name WHERE id = $1 LIMIT 1";
// created_at is read to fill the FolderRow, but kPgCopyFolder does not carry it, so the cloud copy
// does not take the local creation time.
constexpr std::string_view kSqliteFolderRow =
    "SELECT id, user_id, app_env_id, parent_id, name, datetime(created_at) as created_at, color_code, icons, "
    "workspace_id FROM tbl_folder_name WHERE id = ? LIMIT 1";
// DO NOTHING, where kPgMirrorFolder updates: this copy is a side effect of mirroring a tab and
// must not overwrite a folder the cloud already holds.
constexpr std::string_view kPgCopyFolder =
    "INSERT INTO tbl_folder_name (id, user_id, app_env_id, parent_id, name, color_code, icons, workspace_id) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT (id) DO NOTHING";

// Unlike the create route's upsert, the copy also takes the folder.
constexpr std::string_view kPgMirrorTab =
    "INSERT INTO tbl_new_tab (id, app_env_id, folder_id, name, method_name, tab_name, payload, headers, "
    "\"authorization\", color_code, icons, protocol, body_type, is_active, workspace_id) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, TRUE, $14) "
    "ON CONFLICT (id) DO UPDATE SET folder_id = EXCLUDED.folder_id, name = EXCLUDED.name, "
    "method_name = EXCLUDED.method_name, tab_name = EXCLUDED.tab_name, payload = EXCLUDED.payload, "
    "headers = EXCLUDED.headers, \"authorization\" = EXCLUDED.\"authorization\", color_code = EXCLUDED.color_code, "
    "icons = EXCLUDED.icons, protocol = EXCLUDED.protocol, body_type = EXCLUDED.body_type, "
    "workspace_id = COALESCE(EXCLUDED.workspace_id, tbl_new_tab.workspace_id)";

// Folders: the parent only when the cloud has it.
constexpr std::string_view kPgMirrorFolder =
    "INSERT INTO tbl_folder_name (id, user_id, app_env_id, parent_id, name, color_code, icons, workspace_id) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT (id) DO UPDATE SET name = EXCLUDED.name, "
    "parent_id = EXCLUDED.parent_id, color_code = EXCLUDED.color_code, icons = EXCLUDED.icons, "
    "workspace_id = EXCLUDED.workspace_id";
// Leaves workspace_id alone, which kPgMirrorFolder does set on a conflict. An id the cloud lacks
// matches no row, and nothing is inserted.
constexpr std::string_view kPgMirrorFolderUpdate =
    "UPDATE tbl_folder_name SET name = $1, parent_id = $2, color_code = $3, icons = $4 WHERE id = $5";

constexpr const char* kLogTarget = "app_lib::service::tab_service";

void log(spdlog::level::level_enum level, const std::string& text) {
    // The text goes in as an argument, not as the format string, so a tab named "{id}" is logged
    // as it stands instead of being parsed as a placeholder.
    util::module_logger(kLogTarget)->log(level, "{}", text);
}

// Seeding steps are best effort: a row that cannot be written shows up as the
// failure of the tab's own upsert, which is logged.
Task<void> run_ignoring_failure(const db::PgPool& cloud, std::string_view sql, SqlParams p) {
    try {
        co_await cloud.query(std::string(sql), std::move(p));
    } catch (const std::exception&) {
    }
}

// The password of the placeholder owner row seeded when no local row exists.
Task<std::string> seed_password() {
    auto read = [] {
        config::load_env_file();
        auto given = config::env_text("KORVI_SEED_USER_PASSWORD");
        return given ? hash_password(*given) : std::string();
    };
    co_return co_await util::run_blocking(util::blocking_workers(), read);
}

Task<void> seed_owner(const db::SqlitePool& local, const db::PgPool& cloud, const std::string& owner_id) {
    std::optional<models::UserRow> row;
    try {
        row = co_await user_service::get_local_user_by_id(local, owner_id);
    } catch (const std::exception&) {
    }
    if (row) {
        auto p = db::params(row->id, row->first_name, row->email, row->password, row->is_active, row->is_verified);
        co_await run_ignoring_failure(cloud, kPgSeedOwner, std::move(p));
        co_return;
    }
    std::string domain = co_await util::load_placeholder_domain();
    std::string email = owner_id + "@" + domain;
    std::string password = co_await seed_password();
    auto p = db::params(owner_id, std::move(email), std::move(password));
    co_await run_ignoring_failure(cloud, kPgSeedDefaultOwner, std::move(p));
}

// The folder the cloud copy carries: the cloud's own, else the local folder
// copied first, else none.
Task<std::optional<std::string>> mirror_folder(const db::SqlitePool& local, const db::PgPool& cloud,
                                               const std::optional<std::string>& reference) {
    if (!reference || is_no_folder(*reference)) co_return std::nullopt;
    // The trimmed id serves both lookups and is also what the tab's copy stores: " f1 " becomes
    // "f1".
    std::string id(util::trim_white_space(*reference));
    try {
        auto p = db::params(id);
        // A failed lookup is treated like a missing folder and falls through to the local copy.
        // That is harmless if the folder does exist, as kPgCopyFolder skips a known id.
        if ((co_await cloud.query(std::string(kPgFolderExists), std::move(p))).size() > 0) co_return id;
    } catch (const std::exception&) {
    }
    std::optional<models::FolderRow> folder;
    try {
        auto p = db::params(id);
        auto rows = co_await local.query(std::string(kSqliteFolderRow), std::move(p));
        if (!rows.empty()) folder = models::FolderRow::from_sqlite_row(rows, 0);
    } catch (const std::exception&) {
    }
    if (!folder) co_return std::nullopt;
    auto p = db::params(folder->id, folder->user_id, folder->app_env_id, db::optional_text(folder->parent_id),
                        folder->name, db::optional_text(folder->color_code), db::optional_text(folder->icons),
                        db::optional_text(folder->workspace_id));
    co_await run_ignoring_failure(cloud, kPgCopyFolder, std::move(p));
    // Returned even if the copy failed, since run_ignoring_failure does not report it; a folder
    // the cloud then refuses surfaces in the tab's upsert.
    co_return id;
}

// The parent a folder copy carries: none for a blank, "null" or "undefined"
// reference (as stored, letter case kept), else the reference when the cloud
// has that folder.
Task<std::optional<std::string>> mirror_parent(const db::PgPool& cloud, const std::optional<std::string>& parent) {
    if (!parent || util::is_blank(*parent) || *parent == "null" || *parent == "undefined") co_return std::nullopt;
    try {
        auto p = db::params(*parent);
        // The reference goes back exactly as it was looked up, without trimming, unlike the id in
        // mirror_folder.
        if ((co_await cloud.query(std::string(kPgFolderExists), std::move(p))).size() > 0) co_return parent;
    } catch (const std::exception&) {
    }
    // Reached when the cloud lacks the parent and also when the lookup failed; in both cases the
    // folder's copy is written without a parent.
    co_return std::nullopt;
}

std::string folder_debug(const std::optional<std::string>& folder) {
    return folder ? "Some(\"" + *folder + "\")" : std::string("None");
}

}  // namespace

// Rows are written parents first: owner, workspace, environment, folder, then the tab, which
// refers to them. The arguments are taken by value so that the coroutine owns them across its
// suspensions, even if the caller's objects are gone by then.
Task<void> mirror_create_tab(TabRow tab, std::string owner_id, std::string workspace_id, db::SqlitePool local,
                             db::PgPool cloud) {
    co_await seed_owner(local, cloud, owner_id);
    auto workspace = db::params(workspace_id, owner_id);
    co_await run_ignoring_failure(cloud, kPgSeedWorkspace, std::move(workspace));
    auto environment = db::params(tab.app_env_id, owner_id, workspace_id);
    co_await run_ignoring_failure(cloud, kPgSeedEnvironment, std::move(environment));
    std::optional<std::string> folder = co_await mirror_folder(local, cloud, tab.folder_id);

    SqlParams p = rows::insert_params(tab, folder);
    // insert_params puts id, app_env_id and folder at 0 to 2, the ten texts at 3 to 12, is_active
    // at 13 and workspace_id at 14. kPgMirrorTab has TRUE written in and 14 placeholders, so
    // dropping index 13 moves workspace_id into place as $14. A column added before is_active must
    // shift this index too.
    p.erase(p.begin() + 13);  // is_active: a new copy is active, an existing one keeps its flag
    // Held until the tombstone step is done: a co_await is not allowed inside a catch handler, and
    // throwing there would skip that step.
    std::optional<AppError> failure;
    try {
        co_await cloud.query(std::string(kPgMirrorTab), std::move(p));
        log(spdlog::level::info, "✅ Synced tab '" + tab.name + "' (" + tab.id + ") to PostgreSQL (folder_id: " +
                                     folder_debug(folder) + ")");
    } catch (const AppError& e) {
        log(spdlog::level::err,
            "❌ Failed to sync tab '" + tab.name + "' (" + tab.id + ") to PostgreSQL: " + error::fmt_debug(e));
        failure = e;
    }
    // The tombstone goes even when the upsert failed with an AppError, as the create has already
    // brought the id back locally.
    auto id = db::params(tab.id);
    co_await run_ignoring_failure(cloud, rows::kClearTombstone.postgres, std::move(id));
    // The queue logs the failed task as well, with its kind and row.
    if (failure) throw *failure;
}

// Updates first and inserts when the cloud has no such row. Nothing is caught here, so a failure
// of either statement reaches the caller. Unlike mirror_create_tab it seeds no parent rows and
// carries the tab's own is_active.
Task<void> mirror_update_tab(TabRow tab, db::PgPool cloud) {
    SqlParams set = rows::update_params(tab);
    auto updated = co_await cloud.query(std::string(rows::kUpdateTab.postgres), std::move(set));
    if (updated.rows_affected() > 0) co_return;
    // All fifteen values are kept here, is_active included. Should the row appear between the two
    // statements, the conflict clause updates its fields but leaves its folder and workspace as
    // they are.
    SqlParams row = rows::insert_params(tab, tab.folder_id);
    co_await cloud.query(std::string(rows::kPgInsertUpdatedTab), std::move(row));
}


// Resolves the parent first, because the upsert overwrites parent_id on an existing row as well.
// Owner and environment are not seeded here.
Task<void> mirror_create_folder(models::FolderRow folder, db::PgPool cloud) {
    std::optional<std::string> parent = co_await mirror_parent(cloud, folder.parent_id);
    auto p = db::params(folder.id, folder.user_id, folder.app_env_id, db::optional_text(parent), folder.name,
                        db::optional_text(folder.color_code), db::optional_text(folder.icons), db::optional_text(folder.workspace_id));
    // Same order as in mirror_create_tab: keep the error, clear the tombstone, then rethrow so
    // that the caller still sees the failure.
    std::optional<AppError> failure;
    try {
        co_await cloud.query(std::string(kPgMirrorFolder), std::move(p));
    } catch (const AppError& e) {
        log(spdlog::level::err, "❌ Failed to sync folder '" + folder.name + "' to PostgreSQL: " + error::fmt_debug(e));
        failure = e;
    }
    auto id = db::params(folder.id);
    co_await run_ignoring_failure(cloud, rows::kClearTombstone.postgres, std::move(id));
    if (failure) throw *failure;
}

// Sends the whole set of editable fields, so a parent that mirror_parent turns into none also
// clears the one stored in the cloud. Errors from the update pass to the caller.
Task<void> mirror_update_folder(models::FolderRow folder, db::PgPool cloud) {
    std::optional<std::string> parent = co_await mirror_parent(cloud, folder.parent_id);
    // The order follows the placeholders of kPgMirrorFolderUpdate, with the id last as $5, not
    // first as in the insert.
    auto p = db::params(folder.name, db::optional_text(parent), db::optional_text(folder.color_code),
                        db::optional_text(folder.icons), folder.id);
    co_await cloud.query(std::string(kPgMirrorFolderUpdate), std::move(p));
}

}  // namespace korvi::service::tab_service
