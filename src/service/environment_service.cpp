#include "service/environment_service.hpp"

#include "error/app_error.hpp"
#include "utils/settings.hpp"
#include "utils/text.hpp"
#include "utils/uuid.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace korvi::service::environment_service {
namespace {

using db::optional_text;
using db::SqlParam;
using db::SqlParams;
using models::EnvironmentDetail;
using models::EnvironmentRow;
using models::EnvKeyValueRow;
namespace access = workspace_access;

// ---- Statements: the PostgreSQL and the SQLite form of one step side by side.

// Owner and workspace rows a create needs; whatever stands under the id stays
// (SQLite 3.15 has no upsert: OR IGNORE, never OR REPLACE, which would take the
// environments of an existing workspace with it).
constexpr db::Statement kEnsureUser{
    .postgres = "INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified) "
                "VALUES ($1, 'User', $2, '', true, true) ON CONFLICT (id) DO NOTHING",
    .sqlite = "INSERT OR IGNORE INTO tbl_user_master (id, first_name, email, password, is_active) "
              "VALUES (?, 'User', ?, '', 1)"};
// Binds the caller's id alone. LIMIT 1 without an ORDER BY leaves the choice among several
// workspaces to the engine; when there is no row, target_workspace goes on to ws_default.
constexpr db::Statement kFirstOwnWorkspace{.postgres = "SELECT id FROM tbl_wordspace WHERE user_id = $1 LIMIT 1",
                                           .sqlite = "SELECT id FROM tbl_wordspace WHERE user_id = ? LIMIT 1"};
// Binds the workspace id, then the caller's id. The caller becomes the owner only when this insert
// makes the row; for a workspace that already exists, its stored owner and name are kept.
constexpr db::Statement kEnsureWorkspace{
    .postgres = "INSERT INTO tbl_wordspace (id, user_id, name, \"type\", is_active) "
                "VALUES ($1, $2, 'Workspace', 'Personal', true) ON CONFLICT (id) DO NOTHING",
    .sqlite = "INSERT OR IGNORE INTO tbl_wordspace (id, user_id, name, \"type\", is_active) "
              "VALUES (?, ?, 'Workspace', 'Personal', 1)"};

// The caller's own environment of that name in that workspace.
constexpr db::Statement kFindOwnByName{
    .postgres = "SELECT id, user_id, workspace_id, name, color_code, icons FROM tbl_app_environments "
                "WHERE user_id = $1 AND name = $2 AND workspace_id = $3 LIMIT 1",
    .sqlite = "SELECT id, user_id, workspace_id, name, color_code, icons FROM tbl_app_environments "
              "WHERE user_id = ? AND name = ? AND workspace_id = ? LIMIT 1"};
// Sets both columns at once, so it needs the merged values with_looks produces. Binding the body's
// fields directly would erase a stored colour whenever the body brought only an icon.
constexpr db::Statement kRefreshLooks{
    .postgres = "UPDATE tbl_app_environments SET color_code = $1, icons = $2 WHERE id = $3",
    .sqlite = "UPDATE tbl_app_environments SET color_code = ?, icons = ? WHERE id = ?"};
// The six placeholders follow the order of new_environment_params; a column added here needs its
// value at the same position there and in both SQL forms.
constexpr db::Statement kInsertEnvironment{
    .postgres = "INSERT INTO tbl_app_environments (id, user_id, workspace_id, name, color_code, icons) "
                "VALUES ($1, $2, $3, $4, $5, $6)",
    .sqlite = "INSERT INTO tbl_app_environments (id, user_id, workspace_id, name, color_code, icons) "
              "VALUES (?, ?, ?, ?, ?, ?)"};
// Has no access condition: it reads back a row whose id was just inserted or was already found
// through a reachable lookup.
constexpr db::Statement kSelectEnvironment{
    .postgres = "SELECT id, user_id, workspace_id, name, color_code, icons FROM tbl_app_environments WHERE id = $1",
    .sqlite = "SELECT id, user_id, workspace_id, name, color_code, icons FROM tbl_app_environments WHERE id = ?"};
// Overwrites name, colour and icon together, so update_environment fills what the body lacks from
// the stored row. Owner and workspace are not set, so an update cannot move an environment.
constexpr db::Statement kUpdateEnvironment{
    .postgres = "UPDATE tbl_app_environments SET name = $1, color_code = $2, icons = $3 WHERE id = $4",
    .sqlite = "UPDATE tbl_app_environments SET name = ?, color_code = ?, icons = ? WHERE id = ?"};

// A delete removes the one environment found, by id. PostgreSQL: its
// variables, folders and saved requests go by the schema's cascade. SQLite:
// they are deleted first by the environment's id, in the same transaction.
constexpr db::Statement kDeleteEnvironment{.postgres = "DELETE FROM tbl_app_environments WHERE id = $1",
                                           .sqlite = "DELETE FROM tbl_app_environments WHERE id = ?"};
// Each statement takes exactly one bind, the environment's id, which lets delete_local run them in
// a loop with the same parameter list. A further child table can be added here if its statement
// keeps to that one placeholder.
constexpr std::array<std::string_view, 3> kSqliteDeleteChildren = {
    "DELETE FROM tbl_app_env_key_values WHERE app_env_id = ?",
    "DELETE FROM tbl_new_tab WHERE app_env_id = ?",
    "DELETE FROM tbl_folder_name WHERE app_env_id = ?",
};

// A macro, because the statements below are joined from adjacent string literals at compile time.
// The order also fixes the VALUES lists: eight binds and then the literal for is_active. The
// column named values is quoted because VALUES is an SQL keyword.
#define KORVI_KEY_VALUE_COLUMNS "id, user_id, app_env_id, key, \"values\", description, color_code, icons, is_active"

// The variables of an environment found already: all of them on PostgreSQL,
// the active ones on SQLite.
constexpr db::Statement kKeyValuesOfEnvironment{
    .postgres = "SELECT " KORVI_KEY_VALUE_COLUMNS " FROM tbl_app_env_key_values WHERE app_env_id = $1 "
                "ORDER BY key ASC",
    .sqlite = "SELECT " KORVI_KEY_VALUE_COLUMNS " FROM tbl_app_env_key_values WHERE app_env_id = ? AND is_active = 1 "
              "ORDER BY key ASC"};
// A new variable starts active by the literal in the SQL, so key_value_params supplies eight
// values for nine columns.
constexpr db::Statement kInsertKeyValue{
    .postgres = "INSERT INTO tbl_app_env_key_values (" KORVI_KEY_VALUE_COLUMNS ") "
                "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, true)",
    .sqlite = "INSERT INTO tbl_app_env_key_values (" KORVI_KEY_VALUE_COLUMNS ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1)"};
// Reads a variable back after a write. It checks no access, so the id must come from a lookup or
// insert that has settled it.
constexpr db::Statement kSelectKeyValue{
    .postgres = "SELECT " KORVI_KEY_VALUE_COLUMNS " FROM tbl_app_env_key_values WHERE id = $1",
    .sqlite = "SELECT " KORVI_KEY_VALUE_COLUMNS " FROM tbl_app_env_key_values WHERE id = ?"};
// Replaces six fields in one go and takes the id last. The environment and the owner stay as they
// are, so a variable cannot change environment through this statement.
constexpr db::Statement kUpdateKeyValue{
    .postgres = "UPDATE tbl_app_env_key_values SET key = $1, \"values\" = $2, description = $3, color_code = $4, "
                "icons = $5, is_active = $6 WHERE id = $7",
    .sqlite = "UPDATE tbl_app_env_key_values SET key = ?, \"values\" = ?, description = ?, color_code = ?, "
              "icons = ?, is_active = ? WHERE id = ?"};
// The SQLite create is an upsert by environment and key, in one transaction.
constexpr std::string_view kSqliteFindKeyValue =
    "SELECT " KORVI_KEY_VALUE_COLUMNS " FROM tbl_app_env_key_values WHERE app_env_id = ? AND key = ? LIMIT 1";
// Keeps the row's id, owner and key. Setting is_active to 1 brings a switched-off variable back
// into the SQLite list, which shows active rows only.
constexpr std::string_view kSqliteOverwriteKeyValue =
    "UPDATE tbl_app_env_key_values SET \"values\" = ?, description = ?, color_code = ?, icons = ?, is_active = 1 "
    "WHERE id = ?";

// Statements around the access conditions: parameters 1 to 4 are the
// condition's (workspace_access::condition_params), 5 the statement's own.
struct ConditionStatements {
    // The condition is phrased over the column names given here, so a statement that embeds it
    // must have tbl_app_environments in scope under the alias e.
    access::SqlCondition reachable = access::reachable_row_condition("e.workspace_id", "e.user_id");
    // Phrased over w.id in the same way: its statement must select from the workspace table under
    // the alias w.
    access::SqlCondition usable_workspace = access::readable_condition("w.id");

    // Ends in WHERE with a trailing space, so a condition must follow directly. The columns match
    // those of the plain environment selects, since both are read into an EnvironmentRow.
    static constexpr std::string_view kColumns = "SELECT e.id, e.user_id, e.workspace_id, e.name, e.color_code, "
                                                 "e.icons FROM tbl_app_environments e WHERE ";
    static std::string cat(std::initializer_list<std::string_view> parts) {
        std::string out;
        for (auto p : parts) out += p;
        return out;
    }

    // By id, else by name; the id match first. The delete's SQLite lookup
    // takes the name in any ASCII case.
    std::string find_pg = cat({kColumns, "(e.id = $5 OR e.name = $5) AND ", reachable.postgres,
                               " ORDER BY (CASE WHEN e.id = $5 THEN 0 ELSE 1 END) LIMIT 1"});
    // The text is bound once and read three times, hence ?5 and not a bare ?, which would take a
    // new number at each use. Example: for the key "dev", a row with the id "dev" sorts as 0 and a
    // row merely named "dev" as 1, so LIMIT 1 keeps the id match.
    std::string find_sqlite = cat({kColumns, "(e.id = ?5 OR e.name = ?5) AND ", reachable.sqlite,
                                   " ORDER BY (CASE WHEN e.id = ?5 THEN 0 ELSE 1 END) LIMIT 1"});
    // NOCASE applies to the name alone: the key "DEV" finds an environment named "dev", while an
    // id must still match exactly.
    std::string find_any_case_sqlite = cat({kColumns, "(e.id = ?5 OR e.name = ?5 COLLATE NOCASE) AND ",
                                            reachable.sqlite,
                                            " ORDER BY (CASE WHEN e.id = ?5 THEN 0 ELSE 1 END) LIMIT 1"});
    // By id alone: the environment of a PostgreSQL variable.
    std::string by_id_pg = cat({kColumns, "e.id = $5 AND ", reachable.postgres});
    std::string by_id_sqlite = cat({kColumns, "e.id = ?5 AND ", reachable.sqlite});

    // A workspace's environments: PostgreSQL also takes the workspaces of
    // that name; SQLite shows one row per name.
    std::string in_workspace_pg =
        cat({kColumns, "(e.workspace_id = $5 OR e.workspace_id IN (SELECT w.id FROM tbl_wordspace w WHERE w.name = "
                       "$5)) AND ",
             reachable.postgres, " ORDER BY e.name ASC"});
    // Rows named dev, dev and prod come out as two. The columns outside the GROUP BY are taken
    // from one row of each group, a form SQLite accepts and PostgreSQL does not, which is why the
    // two texts differ in more than placeholders.
    std::string in_workspace_sqlite =
        cat({kColumns, "e.workspace_id = ?5 AND ", reachable.sqlite, " GROUP BY e.name ORDER BY e.name ASC"});
    // The caller's own.
    std::string own_pg = cat({kColumns, "e.user_id = $1 AND ", reachable.postgres, " ORDER BY e.name ASC"});
    // Takes its user id from the condition's first parameter and has no fifth one, so it is run
    // with the condition's parameters alone.
    std::string own_sqlite =
        cat({kColumns, "e.user_id = ?1 AND ", reachable.sqlite, " GROUP BY e.name ORDER BY e.name ASC"});

    // A workspace named by id or name, among those the caller may use.
    std::string usable_workspace_pg = cat({"SELECT w.id FROM tbl_wordspace w WHERE (w.id = $5 OR w.name = $5) AND ",
                                           usable_workspace.postgres,
                                           " ORDER BY (CASE WHEN w.id = $5 THEN 0 ELSE 1 END) LIMIT 1"});
    // The access condition stands outside the bracketed OR, so it limits a match by id as well as
    // one by name. Without the brackets AND would bind tighter and an id match would escape it.
    std::string usable_workspace_sqlite =
        cat({"SELECT w.id FROM tbl_wordspace w WHERE (w.id = ?5 OR w.name = ?5) AND ", usable_workspace.sqlite,
             " ORDER BY (CASE WHEN w.id = ?5 THEN 0 ELSE 1 END) LIMIT 1"});

    // A variable whose environment the caller reaches.
    static constexpr std::string_view kKeyValueJoin =
        "SELECT kv.id, kv.user_id, kv.app_env_id, kv.key, kv.\"values\", kv.description, kv.color_code, kv.icons, "
        "kv.is_active FROM tbl_app_env_key_values kv JOIN tbl_app_environments e ON e.id = kv.app_env_id WHERE ";
    // The join brings e into scope for the condition. Columns carry the kv prefix because both
    // tables have an id, a user_id and further names in common.
    std::string key_value_pg = cat({kKeyValueJoin, "kv.id = $5 AND ", reachable.postgres});
    std::string key_value_sqlite = cat({kKeyValueJoin, "kv.id = ?5 AND ", reachable.sqlite});
    // (SQLite 3.15 takes no alias in a DELETE.)
    static constexpr std::string_view kDeleteKeyValue =
        "DELETE FROM tbl_app_env_key_values WHERE id = ";
    static constexpr std::string_view kOfReachable =
        " AND EXISTS (SELECT 1 FROM tbl_app_environments e WHERE e.id = tbl_app_env_key_values.app_env_id AND ";
    // Puts together DELETE ... WHERE id = $5 AND EXISTS (SELECT 1 ... AND condition), with the
    // final bracket closing the EXISTS. Check and delete are one statement, so a variable in an
    // unreachable environment simply counts as zero rows.
    std::string delete_key_value_pg = cat({kDeleteKeyValue, "$5", kOfReachable, reachable.postgres, ")"});
    std::string delete_key_value_sqlite = cat({kDeleteKeyValue, "?5", kOfReachable, reachable.sqlite, ")"});

    // These pairs refer to the strings above and do not own them. Members are initialised in
    // declaration order, so the pairs must stay below their strings, and a copied struct would
    // still refer to the strings of the original.
    db::Statement find{find_pg, find_sqlite};
    db::Statement find_for_delete{find_pg, find_any_case_sqlite};
    db::Statement by_id{by_id_pg, by_id_sqlite};
    db::Statement in_workspace{in_workspace_pg, in_workspace_sqlite};
    db::Statement own{own_pg, own_sqlite};
    db::Statement find_usable_workspace{usable_workspace_pg, usable_workspace_sqlite};
    db::Statement key_value{key_value_pg, key_value_sqlite};
    db::Statement delete_key_value{delete_key_value_pg, delete_key_value_sqlite};
};

const ConditionStatements& statements() {
    // Built on the first call and kept until the program ends, with the initialisation guarded by
    // the language against simultaneous first calls. Returning a reference keeps the statements
    // next to the strings they refer to.
    static const ConditionStatements s;
    return s;
}

// ---- Steps.

AppError environment_not_found(std::string_view key) {
    return AppError::not_found("Environment not found with id or name: " + std::string(key));
}

// A statement over the access condition: its parameters, then `own`.
Task<SqlParams> with_condition(const Caller& caller, std::string_view own) {
    // The text is copied only after this wait, so whatever `own` views must stay alive until the
    // coroutine finishes. Awaiting the call at once, as the callers here do, ensures that.
    // Appending puts the text at position 5, where $5 and ?5 expect it.
    SqlParams p = co_await access::condition_params(caller);
    p.emplace_back(std::string(own));
    co_return p;
}

// The first row's id, if any.
constexpr auto kFirstId = [](const auto& rows) {
    // Generic over the result type so that one function reads the rows of either engine. It looks
    // at row 0 alone, which suits the LIMIT 1 statements it is used with.
    return rows.size() == 0 ? std::optional<std::string>() : db::get<std::string>(rows, 0, "id");
};

// The reachable environment the key names with `statement`, if any.
Task<std::optional<EnvironmentRow>> find_reachable(const db::Store& store, const Caller& caller,
                                                   const db::Statement& statement, std::string_view key) {
    SqlParams p = co_await with_condition(caller, key);
    co_return co_await store.fetch_optional<EnvironmentRow>(statement, std::move(p));
}

Task<EnvironmentRow> find_or_404(const db::Store& store, const Caller& caller, const std::string& key) {
    // A row outside the caller's reach and a missing row both come back empty here, so the answer
    // does not tell the caller which of the two it was.
    auto row = co_await find_reachable(store, caller, statements().find, key);
    if (!row) throw environment_not_found(key);
    co_return std::move(*row);
}

// The workspace a create goes into: the one the text names by id or name
// among those the caller may use (an existing id the caller may not use is
// refused), else the caller's first own workspace, else ws_default.
Task<std::string> target_workspace(const db::Store& store, const Caller& caller,
                                   const std::optional<std::string>& given) {
    // An absent value and one of white space alone both become empty and skip to the caller's own
    // workspace. A given "  ws_a " is looked up as "ws_a".
    std::string text(given ? util::trim_white_space(*given) : std::string_view{});
    if (!text.empty()) {
        // Must come before the lookup: the usable-workspace statement would return nothing for a
        // refused id, and the create would then quietly go to another workspace instead of
        // failing.
        co_await access::require_target(store, caller, text, access::Need::read);
        SqlParams p = co_await with_condition(caller, text);
        // A text that matches nothing usable is no error at this point; control falls through to
        // the caller's own workspace, then to ws_default.
        auto found = co_await store.with_rows(statements().find_usable_workspace, std::move(p), kFirstId);
        if (found) co_return std::move(*found);
    }
    auto p = db::params(caller.id);
    auto own = co_await store.with_rows(kFirstOwnWorkspace, std::move(p), kFirstId);
    co_return own ? std::move(*own) : std::string("ws_default");
}

// The looks a repeated create leaves: the body's colour and icon where it has them.
EnvironmentRow with_looks(EnvironmentRow row, const models::CreateEnvironmentDto& dto) {
    // Only fields present in the body replace stored ones. A row with colour red and no icon, met
    // by a body with just the icon bolt, becomes red and bolt.
    if (dto.color_code) row.color_code = dto.color_code;
    if (dto.icons) row.icons = dto.icons;
    return row;
}
// False means with_looks left the row as it was stored, so the UPDATE can be skipped.
bool changes_looks(const models::CreateEnvironmentDto& dto) { return dto.color_code || dto.icons; }

SqlParams looks_params(const EnvironmentRow& row) {
    return db::params(optional_text(row.color_code), optional_text(row.icons), row.id);
}
SqlParams new_environment_params(const std::string& id, const Caller& caller, const std::string& workspace,
                                 const models::CreateEnvironmentDto& dto) {
    return db::params(id, caller.id, workspace, dto.name, optional_text(dto.color_code), optional_text(dto.icons));
}

// The caller's environment of the name in the workspace, refreshed or made.
// SQLite: one transaction, so that two simultaneous creates make one row.
Task<EnvironmentRow> refresh_or_insert(const db::Store& store, const Caller& caller, const std::string& workspace,
                                       const models::CreateEnvironmentDto& dto) {
    // The bind order is user, name, workspace, as in kFindOwnByName. The SQLite job reads this
    // list by reference; the PostgreSQL path below gives it away.
    SqlParams find = db::params(caller.id, dto.name, workspace);
    if (const auto* local = store.local()) {
        // Captures by reference, which holds because the coroutine awaits the transaction and so
        // keeps its frame, with `find` in it, until the job has ended.
        auto job = [&](db::SqliteConnection& c) -> EnvironmentRow {
            auto found = c.query(kFindOwnByName.sqlite, find);
            if (!found.empty()) {
                // The merged row is returned without a second read: it already holds what the
                // UPDATE writes, and the other columns do not change.
                EnvironmentRow row = with_looks(db::read_row<EnvironmentRow>(found, 0), dto);
                if (changes_looks(dto)) c.query(kRefreshLooks.sqlite, looks_params(row));
                return row;
            }
            std::string id = util::new_uuid_v4();
            c.query(kInsertEnvironment.sqlite, new_environment_params(id, caller, workspace, dto));
            // Reads the new row back so that the caller gets what the table holds. No row straight
            // after the insert counts as a failure and throws inside the transaction.
            auto back = c.query(kSelectEnvironment.sqlite, db::params(id));
            if (back.empty()) db::throw_no_rows();
            return db::read_row<EnvironmentRow>(back, 0);
        };
        co_return co_await local->transaction(job);
    }
    auto found = co_await store.fetch_optional<EnvironmentRow>(kFindOwnByName, std::move(find));
    if (found) {
        // The same find, merge and optional refresh as in the SQLite job, here as separate awaited
        // statements on the store.
        EnvironmentRow row = with_looks(std::move(*found), dto);
        if (changes_looks(dto)) co_await store.execute(kRefreshLooks, looks_params(row));
        co_return row;
    }
    std::string id = util::new_uuid_v4();
    SqlParams insert = new_environment_params(id, caller, workspace, dto);
    co_await store.execute(kInsertEnvironment, std::move(insert));
    auto p = db::params(id);
    co_return co_await store.fetch_one<EnvironmentRow>(kSelectEnvironment, std::move(p));
}

Task<bool> delete_local(const db::SqlitePool& pool, SqlParams lookup) {
    // The job owns the lookup parameters. Lookup, child deletes and the final delete share the
    // transaction, so a failure partway does not leave an environment stripped of its variables.
    auto job = [lookup = std::move(lookup)](db::SqliteConnection& c) {
        auto found = c.query(statements().find_for_delete.sqlite, lookup);
        if (found.empty()) return false;
        // From here on the id of the found row is used, not the key. Deleting by name could touch
        // several environments that share it.
        SqlParams id = db::params(db::get<std::string>(found, 0, "id"));
        for (std::string_view sql : kSqliteDeleteChildren) c.query(sql, id);
        // The count is that of the environment's own delete; rows removed from the child tables do
        // not affect the result.
        return c.query(kDeleteEnvironment.sqlite, id).rows_affected() > 0;
    };
    co_return co_await pool.transaction(job);
}

SqlParams key_value_params(const std::string& id, const Caller& caller, const std::string& environment_id,
                           const models::CreateEnvKeyValueDto& dto) {
    return db::params(id, caller.id, environment_id, dto.key, optional_text(dto.values), optional_text(dto.description),
                      optional_text(dto.color_code), optional_text(dto.icons));
}

// SQLite: the variable of that key in the environment gets the body's fields
// (absent ones cleared) and is active again; else a new one. One transaction.
Task<EnvKeyValueRow> upsert_key_value_local(const db::SqlitePool& pool, const Caller& caller,
                                            const std::string& environment_id,
                                            const models::CreateEnvKeyValueDto& dto) {
    auto job = [&](db::SqliteConnection& c) -> EnvKeyValueRow {
        // The search goes by environment and key without regard to is_active, so an inactive
        // variable is found and revived, not duplicated.
        auto found = c.query(kSqliteFindKeyValue, db::params(environment_id, dto.key));
        std::string id;
        if (!found.empty()) {
            // The existing id is kept, so references to the variable stay valid. Both branches
            // leave the id in the same variable for the read-back below.
            id = db::get<std::string>(found, 0, "id");
            c.query(kSqliteOverwriteKeyValue,
                    db::params(optional_text(dto.values), optional_text(dto.description), optional_text(dto.color_code),
                               optional_text(dto.icons), id));
        } else {
            id = util::new_uuid_v4();
            c.query(kInsertKeyValue.sqlite, key_value_params(id, caller, environment_id, dto));
        }
        auto back = c.query(kSelectKeyValue.sqlite, db::params(id));
        if (back.empty()) db::throw_no_rows();
        return db::read_row<EnvKeyValueRow>(back, 0);
    };
    co_return co_await pool.transaction(job);
}

Task<std::vector<EnvKeyValueRow>> key_values_of(const db::Store& store, const std::string& environment_id) {
    auto p = db::params(environment_id);
    co_return co_await store.fetch_all<EnvKeyValueRow>(kKeyValuesOfEnvironment, std::move(p));
}

}  // namespace

Task<EnvironmentRow> create_environment(const db::AppState& state, const Caller& caller,
                                        const models::CreateEnvironmentDto& dto) {
    db::Store store = co_await db::Store::from(state);
    // Reads first: a workspace the caller may not use is refused before any write.
    std::string workspace = co_await target_workspace(store, caller, dto.workspace_id);
    std::string domain = co_await util::load_owner_placeholder_domain();
    auto user = db::params(caller.id, caller.id + "@" + domain);
    co_await db::execute_ignoring_failure(store, kEnsureUser, std::move(user));
    auto owned_workspace = db::params(workspace, caller.id);
    co_await db::execute_ignoring_failure(store, kEnsureWorkspace, std::move(owned_workspace));
    co_return co_await refresh_or_insert(store, caller, workspace, dto);
}

Task<std::vector<EnvironmentRow>> list_environments(const db::AppState& state, const Caller& caller,
                                                    const std::optional<std::string>& workspace_id) {
    db::Store store = co_await db::Store::from(state);
    std::string workspace(workspace_id ? util::trim_white_space(*workspace_id) : std::string_view{});
    SqlParams p = co_await access::condition_params(caller);
    // Returns before the fifth parameter is appended, because the statement for the caller's own
    // environments has no place for it. A blank workspace text counts as none.
    if (workspace.empty()) co_return co_await store.fetch_all<EnvironmentRow>(statements().own, std::move(p));
    p.emplace_back(std::move(workspace));
    co_return co_await store.fetch_all<EnvironmentRow>(statements().in_workspace, std::move(p));
}

Task<EnvironmentRow> get_environment(const db::AppState& state, const Caller& caller, const std::string& key) {
    db::Store store = co_await db::Store::from(state);
    co_return co_await find_or_404(store, caller, key);
}

Task<EnvironmentRow> update_environment(const db::AppState& state, const Caller& caller, const std::string& key,
                                        const models::UpdateEnvironmentDto& dto) {
    db::Store store = co_await db::Store::from(state);
    EnvironmentRow row = co_await find_or_404(store, caller, key);
    // An absent field keeps its stored value, so a body cannot clear a colour or icon by leaving
    // it out. With dev, red and no icon stored, a body holding only the icon bolt writes dev, red,
    // bolt.
    SqlParams p = db::params(dto.name.value_or(row.name), optional_text(dto.color_code ? dto.color_code : row.color_code),
                             optional_text(dto.icons ? dto.icons : row.icons), row.id);
    co_await store.execute(kUpdateEnvironment, std::move(p));
    // Looks up by row.id and not by the key, which may have been the old name and would no longer
    // match after a rename.
    if (store.local()) co_return co_await find_or_404(store, caller, row.id);
    auto by_id = db::params(row.id);
    co_return co_await store.fetch_one<EnvironmentRow>(kSelectEnvironment, std::move(by_id));
}

Task<bool> delete_environment(const db::AppState& state, const Caller& caller, const std::string& key) {
    db::Store store = co_await db::Store::from(state);
    if (const auto* local = store.local()) {
        // Trimming and the case-insensitive name apply on SQLite: " Dev " arrives as "Dev" and
        // finds an environment named "dev".
        SqlParams lookup = co_await with_condition(caller, util::trim_white_space(key));
        co_return co_await delete_local(*local, std::move(lookup));
    }
    // Here the key is used as given and the name must match exactly. An unreachable or missing
    // environment answers false, not an error.
    auto row = co_await find_reachable(store, caller, statements().find_for_delete, key);
    if (!row) co_return false;
    auto p = db::params(row->id);
    // Counts the deleted rows, so an environment that vanished between the lookup and this
    // statement gives false.
    co_return co_await store.execute(kDeleteEnvironment, std::move(p)) > 0;
}

Task<EnvironmentDetail> get_environment_detail(const db::AppState& state, const Caller& caller,
                                               const std::string& key) {
    db::Store store = co_await db::Store::from(state);
    EnvironmentRow row = co_await find_or_404(store, caller, key);
    // Needs row.id, so it must run before the row is moved into the result.
    auto key_values = co_await key_values_of(store, row.id);
    co_return EnvironmentDetail{std::move(row), std::move(key_values)};
}

Task<EnvKeyValueRow> create_key_value(const db::AppState& state, const Caller& caller,
                                      const models::CreateEnvKeyValueDto& dto) {
    db::Store store = co_await db::Store::from(state);
    // PostgreSQL takes the environment by id, SQLite by id or name.
    const db::Statement& lookup = store.is_cloud() ? statements().by_id : statements().find;
    auto environment = co_await find_reachable(store, caller, lookup, dto.app_env_id);
    if (!environment) throw environment_not_found(dto.app_env_id);

    if (const auto* local = store.local()) {
        std::string domain = co_await util::load_placeholder_domain();
        auto user = db::params(caller.id, "user@" + domain);
        co_await db::execute_ignoring_failure(store, kEnsureUser, std::move(user));
        co_return co_await upsert_key_value_local(*local, caller, environment->id, dto);
    }
    std::string id = util::new_uuid_v4();
    SqlParams insert = key_value_params(id, caller, environment->id, dto);
    co_await store.execute(kInsertKeyValue, std::move(insert));
    auto p = db::params(id);
    co_return co_await store.fetch_one<EnvKeyValueRow>(kSelectKeyValue, std::move(p));
}

Task<std::vector<EnvKeyValueRow>> list_key_values(const db::AppState& state, const Caller& caller,
                                                  const std::string& environment_key) {
    db::Store store = co_await db::Store::from(state);
    const db::Statement& lookup = store.is_cloud() ? statements().by_id : statements().find;
    auto environment = co_await find_reachable(store, caller, lookup, environment_key);
    // An unreachable environment lists as empty, whereas create_key_value answers the same lookup
    // result with a not-found error.
    if (!environment) co_return std::vector<EnvKeyValueRow>{};
    co_return co_await key_values_of(store, environment->id);
}

Task<EnvKeyValueRow> update_key_value(const db::AppState& state, const Caller& caller, const std::string& id,
                                      const models::UpdateEnvKeyValueDto& dto) {
    db::Store store = co_await db::Store::from(state);
    SqlParams find = co_await with_condition(caller, id);
    // Finds the variable through the join, so one in an unreachable environment is reported like
    // an id that does not exist.
    auto row = co_await store.fetch_optional<EnvKeyValueRow>(statements().key_value, std::move(find));
    if (!row) {
        std::string_view text = store.is_cloud() ? "KeyValue not found with id: " : "Key value not found with id: ";
        throw AppError::not_found(std::string(text) + id);
    }
    // Presence decides, not content: a given empty string replaces the stored value, and an absent
    // field keeps it.
    auto keep = [](const std::optional<std::string>& given, const std::optional<std::string>& stored) {
        return optional_text(given ? given : stored);
    };
    // Values stand in the order of kUpdateKeyValue, with the id last. A body with is_active false
    // switches the variable off, since value_or falls back to the stored flag only when the field
    // is absent.
    SqlParams p = db::params(dto.key.value_or(row->key), keep(dto.values, row->values),
                             keep(dto.description, row->description), keep(dto.color_code, row->color_code),
                             keep(dto.icons, row->icons), dto.is_active.value_or(row->is_active), row->id);
    co_await store.execute(kUpdateKeyValue, std::move(p));
    auto by_id = db::params(row->id);
    co_return co_await store.fetch_one<EnvKeyValueRow>(kSelectKeyValue, std::move(by_id));
}

Task<bool> delete_key_value(const db::AppState& state, const Caller& caller, const std::string& id) {
    db::Store store = co_await db::Store::from(state);
    // Only a view is taken, on either store; with_condition copies it into the parameters while
    // `id` is still alive.
    std::string_view key = store.is_cloud() ? std::string_view(id) : util::trim_white_space(id);
    SqlParams p = co_await with_condition(caller, key);
    co_return co_await store.execute(statements().delete_key_value, std::move(p)) > 0;
}

// References to static objects, so a caller may keep them for the life of the program.
const db::Statement& list_by_workspace_statement() { return statements().in_workspace; }
const db::Statement& find_statement() { return statements().find; }
const db::Statement& detail_key_values_statement() { return kKeyValuesOfEnvironment; }

}  // namespace korvi::service::environment_service
