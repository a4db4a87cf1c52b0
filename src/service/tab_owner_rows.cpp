// The parent rows of a saved request or folder: owner user, workspace,
// environment.
#include "service/tab_service.hpp"

#include "error/app_error.hpp"
#include "service/tab_internal.hpp"
#include "utils/settings.hpp"
#include "utils/text.hpp"
#include "utils/uuid.hpp"

namespace korvi::service::tab_service {
namespace {

using db::SqlParams;
using workspace_access::Access;

// ---- Statements. SQLite has no upsert: INSERT OR IGNORE stands for
// ON CONFLICT (id) DO NOTHING.

constexpr db::Statement kInsertOwner{
    .postgres = "INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified) "
                "VALUES ($1, 'User', $2, '', TRUE, TRUE) ON CONFLICT (id) DO NOTHING",
    .sqlite = "INSERT OR IGNORE INTO tbl_user_master (id, first_name, email, password, is_active, is_verified) "
              "VALUES (?, 'User', ?, '', 1, 1)"};

// The caller's own active workspace, 'dev' first (local store only).
constexpr std::string_view kSqliteDefaultWorkspace =
    "SELECT id FROM tbl_wordspace WHERE user_id = ? AND is_active = 1 "
    "ORDER BY (CASE WHEN name = 'dev' THEN 0 ELSE 1 END) LIMIT 1";
constexpr std::string_view kSqliteInsertDevWorkspace =
    "INSERT OR IGNORE INTO tbl_wordspace (id, user_id, name, \"type\", is_active) "
    "VALUES ('ws_dev', ?, 'dev', 'Personal', 1)";

constexpr db::Statement kInsertWorkspace{
    .postgres = "INSERT INTO tbl_wordspace (id, user_id, name, \"type\", is_active) "
                "VALUES ($1, $2, $3, 'Personal', TRUE) ON CONFLICT (id) DO NOTHING",
    .sqlite = "INSERT OR IGNORE INTO tbl_wordspace (id, user_id, name, \"type\", is_active) "
              "VALUES (?, ?, ?, 'Personal', 1)"};

// An environment of the workspace, or one without a workspace, by id or name
// (an id match first). Where only the caller's own rows count (a shared
// workspace: $2 = 1; no workspace at all), only the caller's environments.
constexpr db::Statement kFindEnvironment{
    .postgres = "SELECT id, name FROM tbl_app_environments "
                "WHERE ((workspace_id = $1 AND ($2 = 0 OR user_id = $3)) OR (workspace_id = '' AND user_id = $3)) "
                "AND (id = $4 OR name = $4) ORDER BY CASE WHEN id = $4 THEN 0 ELSE 1 END LIMIT 1",
    .sqlite = "SELECT id, name FROM tbl_app_environments "
              "WHERE ((workspace_id = ?1 AND (?2 = 0 OR user_id = ?3)) OR (workspace_id = '' AND user_id = ?3)) "
              "AND (id = ?4 OR name = ?4) ORDER BY CASE WHEN id = ?4 THEN 0 ELSE 1 END LIMIT 1"};

constexpr db::Statement kInsertEnvironment{
    .postgres = "INSERT INTO tbl_app_environments (id, user_id, workspace_id, name, color_code, icons) "
                "VALUES ($1, $2, $3, $4, '#10b981', 'globe') ON CONFLICT (id) DO NOTHING",
    .sqlite = "INSERT OR IGNORE INTO tbl_app_environments (id, user_id, workspace_id, name, color_code, icons) "
              "VALUES (?, ?, ?, ?, '#10b981', 'globe')"};

// An environment whose id is its name gets a real id, its rows with it; the
// foreign keys are checked at the commit, when every row points at the new id.
constexpr std::string_view kSqliteDeferForeignKeys = "PRAGMA defer_foreign_keys = ON";
constexpr std::string_view kSqliteRekeyEnvironment[] = {
    "UPDATE tbl_app_environments SET id = ? WHERE id = ?",
    "UPDATE tbl_folder_name SET app_env_id = ? WHERE app_env_id = ?",
    "UPDATE tbl_new_tab SET app_env_id = ? WHERE app_env_id = ?",
    "UPDATE tbl_app_env_key_values SET app_env_id = ? WHERE app_env_id = ?",
};

// A workspace by name among those the caller may read.
struct WorkspaceByName {
    std::string postgres, sqlite;
    db::Statement statement;
    WorkspaceByName() {
        auto readable = workspace_access::readable_condition("w.id");
        postgres = "SELECT w.id FROM tbl_wordspace w WHERE w.name = $5 AND " + readable.postgres + " LIMIT 1";
        sqlite = "SELECT w.id FROM tbl_wordspace w WHERE w.name = ?5 AND " + readable.sqlite + " LIMIT 1";
        statement = {postgres, sqlite};
    }
    WorkspaceByName(const WorkspaceByName&) = delete;
};

const db::Statement& workspace_by_name() {
    static const WorkspaceByName s;
    return s.statement;
}

// ---- Steps.

// Each parent row goes to the cloud and the local store when the store is the
// cloud; on the local store it waits for the create's write transaction.
Task<void> write_both(const db::AppState& state, const db::Store& store, const db::Statement& statement,
                      SqlParams p, OwnerRows& rows) {
    if (!store.is_cloud()) {
        rows.local_inserts.emplace_back(statement.sqlite, std::move(p));
        co_return;
    }
    co_await rows::execute_ignoring_failure(store, statement, p);
    db::Store local(state.sqlite_pool);
    co_await rows::execute_ignoring_failure(local, statement, std::move(p));
}

Task<std::string> default_workspace(const db::AppState& state, const std::string& user_id) {
    auto p = db::params(user_id);
    auto rows = co_await state.sqlite_pool.query(std::string(kSqliteDefaultWorkspace), p);
    if (!rows.empty()) co_return db::get<std::string>(rows, 0, "id");
    try {
        co_await state.sqlite_pool.query(std::string(kSqliteInsertDevWorkspace), std::move(p));
    } catch (const std::exception&) {
    }
    co_return std::string("ws_dev");
}

struct FoundWorkspace {
    std::string id;
    std::optional<Access> access;  // when the lookup learnt it
};

// By id (refused when the caller may not use it), else by a name the caller
// may read, else a new workspace of that name.
Task<FoundWorkspace> find_or_create_workspace(const db::Store& store, const Caller& caller, std::string key) {
    using workspace_access::Need;
    Access by_id = co_await workspace_access::require_target(store, caller, key, Need::read);
    if (by_id != Access::none) co_return FoundWorkspace{std::move(key), by_id};
    std::optional<std::string> found;
    SqlParams p = co_await workspace_access::condition_params(caller);
    p.emplace_back(key);
    try {
        auto rows = co_await store.with_rows(workspace_by_name(), std::move(p), [](const auto& r) {
            return r.size() == 0 ? std::optional<std::string>() : db::get<std::string>(r, 0, "id");
        });
        found = std::move(rows);
    } catch (const AppError&) {
        // The cloud lookup counts as finding nothing; a failing local store ends the create.
        if (!store.is_cloud()) throw;
    }
    if (found) co_return FoundWorkspace{std::move(*found), std::nullopt};
    std::string id = util::new_prefixed_id("ws_");
    auto row = db::params(id, caller.id, std::move(key));
    co_await rows::execute_ignoring_failure(store, kInsertWorkspace, std::move(row));
    co_return FoundWorkspace{std::move(id), std::nullopt};
}

// Points the environment and its rows at a new id, all or nothing; the old id
// when that fails.
Task<std::string> rekey_environment(const db::AppState& state, std::string old_id) {
    std::string new_id = util::new_uuid_v4();
    auto rekey = [new_id, old_id](db::SqliteConnection& c) {
        c.execute_batch(kSqliteDeferForeignKeys);
        auto p = db::params(new_id, old_id);
        for (auto sql : kSqliteRekeyEnvironment) c.query(sql, p);
    };
    try {
        co_await state.sqlite_pool.transaction(std::move(rekey));
        co_return new_id;
    } catch (const std::exception&) {
        co_return old_id;
    }
}

struct FoundEnvironment {
    std::string id;
    std::string name;
};

Task<std::string> find_or_create_environment(const db::AppState& state, const db::Store& store,
                                             const Caller& caller, const std::string& workspace_id,
                                             const std::string& key, bool own_only) {
    auto p = db::params(workspace_id, std::int64_t{own_only ? 1 : 0}, caller.id, key);
    std::optional<FoundEnvironment> found;
    try {
        found = co_await store.with_rows(kFindEnvironment, std::move(p), [](const auto& r) {
            if (r.size() == 0) return std::optional<FoundEnvironment>();
            return std::optional<FoundEnvironment>(
                FoundEnvironment{db::get<std::string>(r, 0, "id"), db::get<std::string>(r, 0, "name")});
        });
    } catch (const AppError&) {
        if (!store.is_cloud()) throw;
    }
    if (!found) {
        std::string id = util::new_uuid_v4();
        // The cloud gets it here; the local store in the step every path takes.
        if (store.is_cloud()) {
            auto row = db::params(id, caller.id, workspace_id, key);
            co_await rows::execute_ignoring_failure(store, kInsertEnvironment, std::move(row));
        }
        co_return id;
    }
    if (!store.is_cloud() && found->id == found->name) co_return co_await rekey_environment(state, found->id);
    co_return std::move(found->id);
}

}  // namespace

void rows::add_owner_row_statements(NamedStatements& out) {
    out.emplace_back("insert_owner", kInsertOwner);
    out.emplace_back("workspace_access", workspace_access::access_by_id_statement());
    out.emplace_back("insert_workspace", kInsertWorkspace);
    out.emplace_back("find_environment", kFindEnvironment);
    out.emplace_back("insert_environment", kInsertEnvironment);
}

Task<OwnerRows> ensure_owner_rows(const db::AppState& state, const db::Store& store, const Caller& caller,
                                  const std::optional<std::string>& workspace_ref, std::string_view environment_ref) {
    const std::string& owner = caller.id;
    OwnerRows result;
    std::string domain = co_await util::load_placeholder_domain();
    auto owner_row = db::params(owner, owner + "@" + domain);
    co_await write_both(state, store, kInsertOwner, std::move(owner_row), result);

    std::string key(workspace_ref ? util::trim_white_space(*workspace_ref) : std::string_view{});
    FoundWorkspace found;
    if (key.empty()) {
        found.id = co_await default_workspace(state, owner);
    } else {
        found = co_await find_or_create_workspace(store, caller, std::move(key));
    }
    std::string& workspace = found.id;
    // Where the store lacks it (a local default workspace on the cloud path),
    // the workspace is written under the name 'dev'.
    auto dev_row = db::params(workspace, owner, std::string("dev"));
    co_await write_both(state, store, kInsertWorkspace, std::move(dev_row), result);

    // In a shared workspace the caller reaches only their own rows.
    if (!found.access) found.access = co_await workspace_access::access_of(store, caller, workspace);
    bool own_only = *found.access < Access::member;
    std::string_view trimmed = util::trim_white_space(environment_ref);
    std::string env_key = trimmed.empty() ? std::string("Dev") : std::string(trimmed);
    std::string environment =
        co_await find_or_create_environment(state, store, caller, workspace, env_key, own_only);
    auto environment_row = db::params(environment, owner, workspace, env_key);
    co_await write_both(state, store, kInsertEnvironment, std::move(environment_row), result);
    result.environment_id = std::move(environment);
    result.owner_id = owner;
    result.workspace_id = std::move(workspace);
    co_return result;
}

}  // namespace korvi::service::tab_service
