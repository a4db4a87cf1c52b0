#include "service/workspace_service.hpp"

#include "db/postgres_transaction.hpp"
#include "db/store.hpp"
#include "error/app_error.hpp"
#include "service/password_hash.hpp"
#include "service/workspace_internal.hpp"
#include "utils/offload.hpp"
#include "utils/text.hpp"
#include "utils/uuid.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace korvi::service::workspace_service {
namespace {

using db::optional_text;
using detail::workspace_not_found;
using db::SqlParam;
using db::SqlParams;
using models::EnvironmentRow;
using models::WorkspaceDetail;
using models::WorkspaceRow;
namespace access = workspace_access;

// ---- Statements: the PostgreSQL and the SQLite form of one step side by side.

constexpr db::Statement kSelectById{
    .postgres = "SELECT id, user_id, name, \"type\", password, color_code, icons, is_active FROM tbl_wordspace "
                "WHERE id = $1",
    .sqlite = "SELECT id, user_id, name, \"type\", password, color_code, icons, is_active FROM tbl_wordspace "
              "WHERE id = ?"};

// PostgreSQL keeps its upsert; the id is new, so the conflict branch never
// runs. SQLite 3.15 has no upsert (and INSERT OR REPLACE would cascade the
// environments of an existing row away).
constexpr db::Statement kInsertWorkspace{
    .postgres = "INSERT INTO tbl_wordspace (id, user_id, name, \"type\", password, color_code, icons, is_active) "
                "VALUES ($1, $2, $3, $4, $5, $6, $7, true) ON CONFLICT (id) DO UPDATE SET name = EXCLUDED.name, "
                "\"type\" = EXCLUDED.\"type\", password = EXCLUDED.password, is_active = EXCLUDED.is_active",
    .sqlite = "INSERT INTO tbl_wordspace (id, user_id, name, \"type\", password, color_code, icons, is_active) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, 1)"};

// Writes all six editable columns at once, so the caller must merge absent fields with the stored
// row first. The SQLite form binds by position alone: the parameters must come in the order name,
// type, password, color_code, icons, is_active, id.
constexpr db::Statement kUpdateWorkspace{
    .postgres = "UPDATE tbl_wordspace SET name = $1, \"type\" = $2, password = $3, color_code = $4, icons = $5, "
                "is_active = $6 WHERE id = $7",
    .sqlite = "UPDATE tbl_wordspace SET name = ?, \"type\" = ?, password = ?, color_code = ?, icons = ?, "
              "is_active = ? WHERE id = ?"};

// A delete on PostgreSQL: one transaction, all by the workspace's id.
constexpr std::string_view kPgLockWorkspace = "SELECT id FROM tbl_wordspace WHERE id = $1 FOR UPDATE";
// Each statement takes the workspace id as its one parameter, because delete_in_cloud runs them
// all with the same parameter list.
constexpr std::array<std::string_view, 7> kPgDeleteContents = {
    "DELETE FROM tbl_new_tab WHERE workspace_id = $1",
    "DELETE FROM tbl_folder_name WHERE workspace_id = $1",
    "DELETE FROM tbl_workspace_members WHERE workspace_id = $1",
    "DELETE FROM tbl_workspace_invites WHERE workspace_id = $1",
    "DELETE FROM tbl_workspace_feature_flags WHERE workspace_id = $1",
    "DELETE FROM tbl_app_environments WHERE workspace_id = $1",
    "DELETE FROM tbl_recycle_bin WHERE workspace_id = $1",
};
constexpr std::string_view kPgDeleteWorkspace = "DELETE FROM tbl_wordspace WHERE id = $1";

// A delete on SQLite: the environments go by cascade; members, invitations
// and flags carry no key, and would pass to whoever creates the id again.
constexpr std::string_view kSqliteFindById = "SELECT id FROM tbl_wordspace WHERE id = ?";
constexpr std::array<std::string_view, 3> kSqliteDeleteContents = {
    "DELETE FROM tbl_workspace_members WHERE workspace_id = ?",
    "DELETE FROM tbl_workspace_invites WHERE workspace_id = ?",
    "DELETE FROM tbl_workspace_feature_flags WHERE workspace_id = ?",
};
constexpr std::string_view kSqliteDeleteWorkspace = "DELETE FROM tbl_wordspace WHERE id = ?";

// An id match sorts before a name match. For the key "abc", a workspace with the id "abc" gets 0
// and another merely named "abc" gets 1, so LIMIT 1 returns the first. The three plain
// placeholders each need their own copy of the key.
constexpr std::string_view kSqliteFindByKey =
    "SELECT id, user_id, name, \"type\", password, color_code, icons, is_active FROM tbl_wordspace "
    "WHERE id = ? OR name = ? ORDER BY (CASE WHEN id = ? THEN 0 ELSE 1 END) LIMIT 1";

// The SQLite list's fallback: the development workspace, by id only (a
// name 'dev' can be anyone's workspace).
constexpr std::string_view kSqliteEnsureDevWorkspace =
    "INSERT OR IGNORE INTO tbl_wordspace (id, user_id, name, \"type\", is_active) "
    "VALUES ('ws_dev', ?, 'dev', 'Personal', 1)";
constexpr std::string_view kSqliteSelectDevWorkspace =
    "SELECT id, user_id, name, \"type\", password, color_code, icons, is_active FROM tbl_wordspace "
    "WHERE id = 'ws_dev' LIMIT 1";

// Statements around the access conditions: parameters 1 to 4 are the
// condition's (workspace_access::condition_params), 5 the statement's own.
struct ConditionStatements {
    // Members are initialised in the order they are declared, so both conditions must stay above
    // the strings built from them, and the strings above the Statements.
    access::SqlCondition readable = access::readable_condition("w.id");
    access::SqlCondition reachable = access::reachable_row_condition("e.workspace_id", "e.user_id");

    // An id first, else a name, among the rows the caller may read.
    std::string find_readable_pg =
        "SELECT w.id, w.user_id, w.name, w.\"type\", w.password, w.color_code, w.icons, w.is_active "
        "FROM tbl_wordspace w WHERE (w.id = $5 OR w.name = $5) AND " +
        readable.postgres + " ORDER BY (CASE WHEN w.id = $5 THEN 0 ELSE 1 END) LIMIT 1";
    // The numbered ?5 lets one bound key serve all three places, and keeps it clear of the
    // condition's parameters 1 to 4.
    std::string find_readable_sqlite =
        "SELECT w.id, w.user_id, w.name, w.\"type\", w.password, w.color_code, w.icons, w.is_active "
        "FROM tbl_wordspace w WHERE (w.id = ?5 OR w.name = ?5) AND " +
        readable.sqlite + " ORDER BY (CASE WHEN w.id = ?5 THEN 0 ELSE 1 END) LIMIT 1";

    // The environments of a workspace that the caller reaches.
    std::string environments_pg =
        "SELECT e.id, e.user_id, e.workspace_id, e.name, e.color_code, e.icons FROM tbl_app_environments e "
        "WHERE e.workspace_id = $5 AND " +
        reachable.postgres + " ORDER BY e.name ASC";
    std::string environments_sqlite =
        "SELECT e.id, e.user_id, e.workspace_id, e.name, e.color_code, e.icons FROM tbl_app_environments e "
        "WHERE e.workspace_id = ?5 AND " +
        reachable.sqlite + " ORDER BY e.name ASC";

    // A Statement can be a constexpr constant, so it refers to its SQL text without owning it.
    // These two point into the strings above, and a copy of the whole struct would still point
    // into the original's strings.
    db::Statement find_readable{find_readable_pg, find_readable_sqlite};
    db::Statement environments{environments_pg, environments_sqlite};
};

// Builds the SQL once, on the first call; C++ makes the initialisation of a local static
// thread-safe. Handing out a reference keeps the strings at one address for the life of the
// program.
const ConditionStatements& condition_statements() {
    static const ConditionStatements s;
    return s;
}

// ---- Steps.

// The stored form of a password that was given: blank gives `blank`,
// anything else its hash.
Task<SqlParam> stored_password(const std::string& given, SqlParam blank) {
    std::string trimmed(util::trim_white_space(given));
    if (trimmed.empty()) co_return blank;
    auto hash = [trimmed] { return hash_password(trimmed); };  // reads the pepper setting
    co_return SqlParam(co_await util::run_blocking(util::blocking_workers(), hash));
}

// Gives an empty optional both for a missing workspace and for one the caller may not read; the
// query does not tell the two apart.
Task<std::optional<WorkspaceRow>> find_readable(const db::Store& store, const Caller& caller,
                                                const std::string& key) {
    SqlParams p = co_await access::condition_params(caller);
    // Must come after the four condition parameters, since the statement reads the key as number
    // 5.
    p.emplace_back(key);
    co_return co_await store.fetch_optional<WorkspaceRow>(condition_statements().find_readable, std::move(p));
}

// A workspace the caller may not read gets the same error as one that does not exist, so the reply
// does not reveal that it is there.
Task<WorkspaceRow> find_readable_or_404(const db::Store& store, const Caller& caller, const std::string& key) {
    auto row = co_await find_readable(store, caller, key);
    if (!row) throw workspace_not_found(key);
    co_return std::move(*row);
}

// condition: the caller's condition parameters.
Task<std::vector<EnvironmentRow>> environments_of(const db::Store& store, const SqlParams& condition,
                                                  const std::string& workspace_id) {
    // Works on a copy, so that a caller looping over many workspaces can pass the same condition
    // each time; the id then becomes parameter 5.
    SqlParams p = condition;
    p.emplace_back(workspace_id);
    co_return co_await store.fetch_all<EnvironmentRow>(condition_statements().environments, std::move(p));
}

// The row as stored after a write.
Task<WorkspaceRow> read_back(const db::Store& store, const std::string& id) {
    // Makes no access test, so it is meant for an id this code has just written. On SQLite the
    // lookup also matches names, but an id match wins.
    if (auto* local = store.local()) co_return co_await find_workspace_sqlite(*local, id);
    auto p = db::params(id);
    co_return co_await store.fetch_one<WorkspaceRow>(kSelectById, std::move(p));
}

// The two stores differ when nothing but ws_dev is visible: the cloud list comes back empty, while
// the SQLite list falls back to ws_dev.
Task<std::vector<WorkspaceRow>> visible_list(const db::AppState& state, const db::Store& store,
                                             const Caller& caller) {
    if (!store.is_cloud()) co_return co_await list_visible_workspaces_sqlite(state, caller);
    co_return drop_dev_workspace(co_await access::visible_workspaces(store, caller));
}

Task<bool> delete_in_cloud(const db::PgPool& pool, const std::string& id) {
    auto body = [id](db::PgLease& c) -> Task<bool> {
        auto p = db::params(id);
        // The row lock lasts until the transaction ends. A second delete of the same workspace
        // waits here, then finds no row and returns false without touching the contents.
        auto locked = co_await c.query(kPgLockWorkspace, p);
        if (locked.size() == 0) co_return false;
        // The contents go before the workspace row itself, and all within the transaction, so a
        // failure part way leaves no half-emptied workspace.
        for (std::string_view sql : kPgDeleteContents) co_await c.query(sql, p);
        auto deleted = co_await c.query(kPgDeleteWorkspace, p);
        co_return deleted.rows_affected() > 0;
    };
    // A coroutine lambda reads its captures from the lambda object, not from its own frame.
    // Keeping body in a named local keeps the captured id alive until the transaction has
    // finished.
    co_return co_await db::postgres_transaction(pool, body);
}

}  // namespace

AppError detail::workspace_not_found(const std::string& key) {
    return AppError::not_found("Workspace not found with id or name: " + key);
}

// Takes the list by value, so a caller can hand over a temporary without a copy. Only the exact id
// counts: a workspace named "dev" with another id stays.
std::vector<WorkspaceRow> drop_dev_workspace(std::vector<WorkspaceRow> rows) {
    std::erase_if(rows, [](const WorkspaceRow& r) { return r.id == "ws_dev"; });
    return rows;
}

Task<WorkspaceRow> find_workspace_sqlite(const db::SqlitePool& pool, const std::string& key) {
    std::string sql(kSqliteFindByKey);
    // One copy of the key for each placeholder: the id test, the name test and the ordering.
    SqlParams p = db::params(key, key, key);
    auto rows = co_await pool.query(std::move(sql), std::move(p));
    if (rows.empty()) throw workspace_not_found(key);
    co_return db::read_row<WorkspaceRow>(rows, 0);
}

Task<bool> delete_workspace_sqlite(const db::SqlitePool& pool, const std::string& id) {
    auto job = [id](db::SqliteConnection& c) {
        SqlParams p = db::params(id);
        // Looking for the workspace first means that an unknown id deletes nothing, not even
        // member, invitation or flag rows that carry it.
        if (c.query(kSqliteFindById, p).empty()) return false;
        for (std::string_view sql : kSqliteDeleteContents) c.query(sql, p);
        // The result comes from the workspace row alone; how many member, invitation or flag rows
        // went does not matter.
        return c.query(kSqliteDeleteWorkspace, p).rows_affected() > 0;
    };
    co_return co_await pool.transaction(job);
}

Task<std::vector<WorkspaceRow>> list_visible_workspaces_sqlite(const db::AppState& state, const Caller& caller) {
    // Reads the SQLite pool directly, whichever store the operation would otherwise choose.
    db::Store local(state.sqlite_pool);
    auto rows = drop_dev_workspace(co_await access::visible_workspaces(local, caller));
    // ws_dev is dropped before this test, so a caller who sees only ws_dev also reaches the
    // fallback, and one with any other workspace never gets ws_dev in the list.
    if (!rows.empty()) co_return rows;
    try {
        // Fails when the caller's account is missing here; the read decides.
        std::string sql(kSqliteEnsureDevWorkspace);
        // The caller becomes the owner only if the row is new; when ws_dev exists, OR IGNORE
        // leaves it and its owner as they are.
        SqlParams owner = db::params(caller.id);
        co_await state.sqlite_pool.query(std::move(sql), std::move(owner));
    } catch (const AppError&) {
    }
    std::string sql(kSqliteSelectDevWorkspace);
    SqlParams none;
    auto dev = co_await state.sqlite_pool.query(std::move(sql), std::move(none));
    // Gives one row, or an empty list when the insert failed and there was no ws_dev before.
    co_return db::read_rows<WorkspaceRow>(dev);
}

Task<WorkspaceRow> create_workspace(const db::AppState& state, const Caller& caller,
                                    const models::CreateWorkspaceDto& dto) {
    db::Store store = co_await db::Store::from(state);
    std::string id = util::new_uuid_v4();
    std::string type = dto.workspace_type.value_or("Personal");
    // Only the SQLite store asks for this password, and only for the exact type "Private". The
    // test comes before hashing and inserting, so a refused request leaves nothing behind.
    if (!store.is_cloud() && type == "Private" && (!dto.password || util::is_blank(*dto.password)))
        throw AppError::bad_request("Password is required for private workspace");

    // The owner is the signed-in caller, whose account exists. (No owner row
    // is made: one with the bare local domain would be a local-only account,
    // and every user would see its workspaces.)
    SqlParam password = std::monostate{};
    // An absent password stays null on both stores. A blank one is stored as null in the cloud but
    // as an empty string on SQLite.
    if (dto.password) {
        SqlParam blank = store.is_cloud() ? SqlParam(std::monostate{}) : SqlParam(std::string());
        password = co_await stored_password(*dto.password, std::move(blank));
    }
    // The order is that of the insert's column list; is_active is missing here because the
    // statement sets it itself.
    SqlParams p = db::params(id, caller.id, dto.name, type, std::move(password), optional_text(dto.color_code),
                             optional_text(dto.icons));
    co_await store.execute(kInsertWorkspace, std::move(p));
    co_return co_await read_back(store, id);
}

Task<WorkspaceRow> get_workspace(const db::AppState& state, const Caller& caller, const std::string& key) {
    db::Store store = co_await db::Store::from(state);
    co_return co_await find_readable_or_404(store, caller, key);
}

Task<WorkspaceRow> update_workspace(const db::AppState& state, const Caller& caller, const std::string& key,
                                    const models::UpdateWorkspaceDto& dto) {
    db::Store store = co_await db::Store::from(state);
    WorkspaceRow row = co_await find_readable_or_404(store, caller, key);
    // Being able to read the workspace is not enough to change it, so the level is worked out for
    // the row found and tested before anything is hashed or written.
    access::Access level = co_await access::access_of(store, caller, row);
    access::require(level, access::Need::change, workspace_not_found(key));

    // Absent and null keep the stored value; a blank password removes it.
    SqlParam password = optional_text(row.password);
    if (dto.password) {
        SqlParam blank = std::monostate{};
        password = co_await stored_password(*dto.password, std::move(blank));
    }
    // Each field is the request's value if given, else the row's. A request with only the name
    // "Ops" writes that name and puts the other five columns back as read. The update goes by
    // row.id because the key may have been a name.
    SqlParams p = db::params(dto.name.value_or(row.name), dto.workspace_type.value_or(row.workspace_type),
                             std::move(password), optional_text(dto.color_code ? dto.color_code : row.color_code),
                             optional_text(dto.icons ? dto.icons : row.icons), dto.is_active.value_or(row.is_active),
                             row.id);
    co_await store.execute(kUpdateWorkspace, std::move(p));
    // Reads by id, since after a rename the key could be a name that no longer matches.
    co_return co_await read_back(store, row.id);
}

Task<bool> delete_workspace(const db::AppState& state, const Caller& caller, const std::string& id) {
    db::Store store = co_await db::Store::from(state);
    auto p = db::params(id);
    // This lookup applies no access condition, so nothing about the row may reach the caller
    // before the level is tested below.
    auto row = co_await store.fetch_optional<WorkspaceRow>(kSelectById, std::move(p));
    if (!row) co_return false;
    access::Access level = co_await access::access_of(store, caller, *row);
    // No access at all answers like a missing id; a caller with some access but not enough for
    // managing gets an error from the next step.
    if (level == access::Access::none) co_return false;
    access::require(level, access::Need::manage, workspace_not_found(id));

    if (auto* local = store.local()) co_return co_await delete_workspace_sqlite(*local, id);
    // The cloud goes first: if it throws, the local copy is left alone and the error reaches the
    // caller.
    bool deleted = co_await delete_in_cloud(*store.cloud(), id);
    try {
        // The local copy goes too; its outcome does not change the reply.
        co_await delete_workspace_sqlite(state.sqlite_pool, id);
    } catch (const AppError&) {
    }
    co_return deleted;
}

Task<std::vector<WorkspaceRow>> list_workspaces(const db::AppState& state, const Caller& caller) {
    db::Store store = co_await db::Store::from(state);
    co_return co_await visible_list(state, store, caller);
}

Task<std::vector<WorkspaceDetail>> list_workspaces_detail(const db::AppState& state, const Caller& caller) {
    db::Store store = co_await db::Store::from(state);
    std::vector<WorkspaceRow> rows = co_await visible_list(state, store, caller);
    // The condition depends on the caller and not on the workspace, so it is fetched once for the
    // whole loop.
    SqlParams condition = co_await access::condition_params(caller);
    std::vector<WorkspaceDetail> out;
    out.reserve(rows.size());
    for (WorkspaceRow& row : rows) {
        // Runs one query per workspace, in list order. It needs row.id, so it must come before the
        // row is moved into the result.
        auto environments = co_await environments_of(store, condition, row.id);
        out.push_back(WorkspaceDetail{std::move(row), std::move(environments)});
    }
    co_return out;
}

Task<WorkspaceDetail> get_workspace_detail(const db::AppState& state, const Caller& caller, const std::string& key) {
    db::Store store = co_await db::Store::from(state);
    WorkspaceRow row = co_await find_readable_or_404(store, caller, key);
    // The access test has passed by now, but the environments are filtered again by their own
    // condition: reading a workspace does not imply reaching each environment in it.
    SqlParams condition = co_await access::condition_params(caller);
    auto environments = co_await environments_of(store, condition, row.id);
    co_return WorkspaceDetail{std::move(row), std::move(environments)};
}

}  // namespace korvi::service::workspace_service
