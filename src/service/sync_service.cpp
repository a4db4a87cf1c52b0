#include "service/sync_service.hpp"

#include "db/store.hpp"
#include "error/app_error.hpp"
#include "models/rows/user_row.hpp"
#include "models/rows/workspace_row.hpp"
#include "service/user_service.hpp"
#include "utils/log.hpp"

#include <optional>
#include <utility>

namespace korvi::service::sync_service {
namespace {

using db::optional_text;
using db::SqlParams;
using models::UserRow;
using models::WorkspaceRow;
namespace access = workspace_access;

// ---- Statements: the PostgreSQL and the SQLite form of one step side by side.

// The workspace in the cloud database.
constexpr db::Statement kCloudWorkspace{
    .postgres = "SELECT id, user_id, name, \"type\", password, color_code, icons, is_active FROM tbl_wordspace "
                "WHERE id = $1",
    .sqlite = {}};

// The local copy: the row of that id changed in place, else inserted. Never
// INSERT OR REPLACE: it deletes the row first, and with it (ON DELETE
// CASCADE) the workspace's environments, variables, folders and saved requests.
constexpr db::Statement kUpdateLocalWorkspace{
    .postgres = {},
    .sqlite = "UPDATE tbl_wordspace SET user_id = ?, name = ?, \"type\" = ?, password = ?, color_code = ?, "
              "icons = ?, is_active = ? WHERE id = ?"};
constexpr db::Statement kInsertLocalWorkspace{
    .postgres = {},
    .sqlite = "INSERT INTO tbl_wordspace (user_id, name, \"type\", password, color_code, icons, is_active, id) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?)"};

// The owner's account, so that the workspace's foreign key holds. Its session
// token and one-time code stay in the store that issued them.
constexpr db::Statement kLocalUserExists{.postgres = {},
                                         .sqlite = "SELECT 1 FROM tbl_user_master WHERE id = ?"};
constexpr db::Statement kInsertLocalOwner{
    .postgres = {},
    .sqlite = "INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified) "
              "VALUES (?, ?, ?, ?, ?, ?)"};

// The workspace's fields, the id last (the order of both local statements).
SqlParams workspace_fields(const WorkspaceRow& row) {
    return db::params(row.user_id, row.name, row.workspace_type, optional_text(row.password),
                      optional_text(row.color_code), optional_text(row.icons), row.is_active, row.id);
}

}  // namespace

Task<bool> connect(const db::AppState& state, const std::string& connection_url) {
    db::check_client_postgres_url(connection_url);
    db::PgPool pool = co_await db::connect_postgres(connection_url, true);
    co_await db::set_cloud_pool(state, std::move(pool));
    co_return true;
}

Task<std::int64_t> sync_workspace(const db::AppState& state, const Caller& caller, const std::string& workspace_id) {
    auto cloud_pool = co_await db::get_cloud_pool(state);
    if (!cloud_pool) throw AppError::sync(std::string(kNotConnected));
    db::Store cloud(std::move(*cloud_pool));

    auto by_id = db::params(workspace_id);
    std::optional<WorkspaceRow> row = co_await cloud.fetch_optional<WorkspaceRow>(kCloudWorkspace, std::move(by_id));
    if (!row) co_return 0;
    // A workspace the caller cannot read answers as an absent one; one they
    // may only read is refused, since the copy overwrites the local row.
    access::Access level = co_await access::access_of(cloud, caller, *row);
    if (level == access::Access::none) co_return 0;
    access::require(level, access::Need::change, AppError::not_found("Workspace not found"));

    std::optional<UserRow> owner = co_await user_service::find_account_by_id(cloud, row->user_id);
    auto copy = [&row, &owner](db::SqliteConnection& c) {
        if (owner && c.query(kLocalUserExists.sqlite, db::params(owner->id)).empty()) {
            c.query(kInsertLocalOwner.sqlite, db::params(owner->id, owner->first_name, owner->email, owner->password,
                                                         owner->is_active, owner->is_verified));
        }
        SqlParams fields = workspace_fields(*row);
        if (c.query(kUpdateLocalWorkspace.sqlite, fields).rows_affected() == 0) {
            c.query(kInsertLocalWorkspace.sqlite, fields);
        }
    };
    co_await state.sqlite_pool.transaction(std::move(copy));

    util::module_logger(kLogTarget)
        ->info("Workspace {} synced from PostgreSQL to SQLite successfully.", workspace_id);
    co_return 1;
}

}  // namespace korvi::service::sync_service
