#include "service/tab_service.hpp"

#include "db/workspace_events.hpp"
#include "error/app_error.hpp"
#include "service/tab_internal.hpp"
#include "service/tab_visibility.hpp"
#include "utils/text.hpp"
#include "utils/uuid.hpp"

#include <boost/asio/this_coro.hpp>

#include <cstdio>

namespace korvi::service::tab_service {
namespace {

using db::SqlParams;
using models::TabRow;
using rows::append_fields;
using rows::OwnedTab;
using tab_visibility::BuiltStatement;
using tab_visibility::Probe;
using tab_visibility::SqlCondition;

// ---- Statements. Those that filter by the caller carry the visibility
// condition, whose parameters come first ($1..$4, ?1..?4); their own follow
// from $5 (?5).

constexpr std::string_view kTabColumnsPg =
    "t.id, t.app_env_id, t.folder_id, t.name, t.method_name, t.tab_name, t.payload, t.headers, t.\"authorization\", "
    "t.color_code, t.icons, t.protocol, t.body_type, t.is_active, t.created_at::text as created_at, t.workspace_id";
// Differs from the Postgres list only in how created_at becomes text. The alias keeps the column
// name the same, so one row type can read either result.
constexpr std::string_view kTabColumnsSqlite =
    "t.id, t.app_env_id, t.folder_id, t.name, t.method_name, t.tab_name, t.payload, t.headers, t.\"authorization\", "
    "t.color_code, t.icons, t.protocol, t.body_type, t.is_active, datetime(t.created_at) as created_at, "
    "t.workspace_id";
// An inner join: a tab whose environment row is missing is not found by any statement built on it.
// The te alias also supplies the owner in the get statement.
constexpr std::string_view kTabJoin = " FROM tbl_new_tab t JOIN tbl_app_environments te ON te.id = t.app_env_id ";

// A tab of the workspace $5, given by id or by name: its own workspace, its
// folder's, or (without its own) its environment's.
constexpr std::string_view kInWorkspace =
    "(t.workspace_id = $5 OR t.workspace_id IN (SELECT id FROM tbl_wordspace WHERE name = $5) "
    "OR t.folder_id IN (SELECT id FROM tbl_folder_name WHERE workspace_id = $5 "
    "OR workspace_id IN (SELECT id FROM tbl_wordspace WHERE name = $5)) "
    "OR (t.workspace_id IS NULL AND t.app_env_id IN (SELECT id FROM tbl_app_environments WHERE workspace_id = $5 "
    "OR workspace_id IN (SELECT id FROM tbl_wordspace WHERE name = $5))))";

// The columns of a tab with its folder's, for the with-folder list.
constexpr std::string_view kFolderColumns =
    ", f.name as folder_name, f.color_code as folder_color, f.icons as folder_icons, f.parent_id as parent_id";
// A left join, so a tab in no folder stays in the list with null folder columns. It starts without
// a space because kTabJoin, which comes before it, ends with one.
constexpr std::string_view kFolderJoin = "LEFT JOIN tbl_folder_name f ON t.folder_id = f.id ";

// Adds no separators, so each fragment has to bring its own spaces at the joints.
std::string cat(std::initializer_list<std::string_view> parts) {
    std::string s;
    for (auto p : parts) s += p;
    return s;
}

// The texts that depend on the visibility condition, which is only available at run time and so
// cannot be part of a constexpr string. Each is kept in both dialects with the same parameter
// order.
struct TabStatements {
    // Has to stay the first member: members are initialised in declaration order, and the
    // initialisers below read it.
    const SqlCondition& seen = tab_visibility::tab_visible();
    // The caller's tab by id, with its owner for the sync log.
    BuiltStatement get{cat({"SELECT ", kTabColumnsPg, ", te.user_id AS owner_id", kTabJoin, "WHERE t.id = $5 AND ",
                            seen.postgres, " LIMIT 1"}),
                       cat({"SELECT ", kTabColumnsSqlite, ", te.user_id AS owner_id", kTabJoin,
                            "WHERE t.id = ?5 AND ", seen.sqlite, " LIMIT 1"})};
    // Takes the four visibility parameters and nothing else. The sort names t.created_at with its
    // table, so it orders by the stored column and not by the text alias of the same name.
    BuiltStatement list{cat({"SELECT ", kTabColumnsPg, kTabJoin, "WHERE t.is_active = true AND ", seen.postgres,
                             " ORDER BY t.created_at ASC"}),
                        cat({"SELECT ", kTabColumnsSqlite, kTabJoin, "WHERE t.is_active = 1 AND ", seen.sqlite,
                             " ORDER BY t.created_at ASC"})};
    // Takes a fifth parameter, the workspace. The condition mentions it several times, but as it
    // is numbered, one bound value serves every mention.
    BuiltStatement by_workspace{
        cat({"SELECT ", kTabColumnsPg, kTabJoin, "WHERE t.is_active = true AND ", kInWorkspace, " AND ", seen.postgres,
             " ORDER BY t.created_at ASC"}),
        cat({"SELECT ", kTabColumnsSqlite, kTabJoin, "WHERE t.is_active = 1 AND ",
             tab_visibility::sqlite_numbered(kInWorkspace), " AND ", seen.sqlite, " ORDER BY t.created_at ASC"})};
    // The counterpart of list with the folder columns; the filter and parameters are the same, so
    // list_filtered can run either.
    BuiltStatement with_folder{cat({"SELECT ", kTabColumnsPg, kFolderColumns, kTabJoin, kFolderJoin,
                                    "WHERE t.is_active = true AND ", seen.postgres, " ORDER BY t.created_at ASC"}),
                               cat({"SELECT ", kTabColumnsSqlite, kFolderColumns, kTabJoin, kFolderJoin,
                                    "WHERE t.is_active = 1 AND ", seen.sqlite, " ORDER BY t.created_at ASC"})};
    // Parameters as for by_workspace: four for visibility, then the workspace.
    BuiltStatement with_folder_by_workspace{
        cat({"SELECT ", kTabColumnsPg, kFolderColumns, kTabJoin, kFolderJoin, "WHERE t.is_active = true AND ",
             kInWorkspace, " AND ", seen.postgres, " ORDER BY t.created_at ASC"}),
        cat({"SELECT ", kTabColumnsSqlite, kFolderColumns, kTabJoin, kFolderJoin, "WHERE t.is_active = 1 AND ",
             tab_visibility::sqlite_numbered(kInWorkspace), " AND ", seen.sqlite, " ORDER BY t.created_at ASC"})};
};

// Built on the first call and kept until the program ends; C++ makes the initialisation of a local
// static thread-safe. Callers may therefore hold on to the texts without copying them.
const TabStatements& statements() {
    static const TabStatements s;
    return s;
}

// A new tab, or the fields of the one with that id (its environment, folder,
// active flag and creation time stay).
constexpr std::string_view kPgUpsertTab =
    "INSERT INTO tbl_new_tab (id, app_env_id, folder_id, name, method_name, tab_name, payload, headers, "
    "\"authorization\", color_code, icons, protocol, body_type, is_active, workspace_id) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, true, $14) "
    "ON CONFLICT (id) DO UPDATE SET name = EXCLUDED.name, method_name = EXCLUDED.method_name, "
    "tab_name = EXCLUDED.tab_name, payload = EXCLUDED.payload, headers = EXCLUDED.headers, "
    "\"authorization\" = EXCLUDED.\"authorization\", color_code = EXCLUDED.color_code, icons = EXCLUDED.icons, "
    "protocol = EXCLUDED.protocol, body_type = EXCLUDED.body_type, "
    "workspace_id = COALESCE(EXCLUDED.workspace_id, tbl_new_tab.workspace_id)";
// SQLite 3.15 has no upsert: this UPDATE, then kSqliteInsertTab when it
// changed no row, in one transaction (INSERT OR REPLACE would reset what the
// upsert keeps).
constexpr std::string_view kSqliteUpsertFields =
    "UPDATE tbl_new_tab SET name = ?, method_name = ?, tab_name = ?, payload = ?, headers = ?, \"authorization\" = ?, "
    "color_code = ?, icons = ?, protocol = ?, body_type = ?, workspace_id = COALESCE(?, workspace_id) WHERE id = ?";
// Binds is_active, where the Postgres upsert writes true. The copy of an update needs this, as it
// may have to insert a tab that is inactive.
constexpr std::string_view kSqliteInsertTab =
    "INSERT INTO tbl_new_tab (id, app_env_id, folder_id, name, method_name, tab_name, payload, headers, "
    "\"authorization\", color_code, icons, protocol, body_type, is_active, workspace_id) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// ---- Helpers.

AppError tab_not_found(std::string_view id) { return AppError::not_found("Tab not found with id: " + std::string(id)); }

// Turns an empty result into the 404. Since find_tab filters by visibility, a hidden tab and a
// missing one give the same answer.
Task<OwnedTab> load_tab(const db::Store& store, const Caller& caller, std::string_view id) {
    auto tab = co_await rows::find_tab(store, caller, id);
    if (!tab) throw tab_not_found(id);
    co_return std::move(*tab);
}

constexpr std::string_view kCannotUseTab = "You do not have access to this request.";

// The folder a new tab names. Cloud: the reference itself, an unknown one
// refused with 404 before anything is written; local: by id, else by name,
// else none. A folder the caller may not see is refused on both.
Task<std::optional<std::string>> resolve_folder(const db::Store& store, const Caller& caller,
                                                const std::optional<std::string>& reference) {
    if (!reference || is_no_folder(*reference)) co_return std::nullopt;
    std::string folder(util::trim_white_space(*reference));
    Probe found = co_await tab_visibility::probe_folder(store, caller, folder);
    if (found == Probe::hidden) throw AppError::forbidden(std::string(rows::kCannotUseFolder));
    if (found == Probe::seen) co_return folder;
    if (store.is_cloud()) throw rows::folder_not_found(folder);
    co_return co_await rows::find_folder_id_by_name(store, caller, folder);
}

// A tab written to the local store: its fields set (a create keeps the stored
// workspace when it has none; an update sets the active flag), else inserted
// whole, in one transaction.
enum class LocalCopy { create, update };

// Expects to run inside a transaction, so that no other write can come between the UPDATE and the
// INSERT that depends on its count.
void upsert_tab(db::SqliteConnection& c, const TabRow& tab, LocalCopy kind) {
    SqlParams set;
    append_fields(set, tab);
    // The eleventh value is the one place where the two UPDATE texts differ: workspace_id for a
    // create, is_active for an update. The choice here must match the choice of statement below.
    if (kind == LocalCopy::create) {
        // A null reaches COALESCE(?, workspace_id), which then keeps the stored workspace.
        set.emplace_back(db::optional_text(tab.workspace_id));
    } else {
        set.emplace_back(tab.is_active);
    }
    // Last, because the WHERE clause holds the twelfth and final placeholder and these are bound
    // by position.
    set.emplace_back(tab.id);
    auto updated = c.query(kind == LocalCopy::create ? kSqliteUpsertFields : rows::kUpdateTab.sqlite, set);
    // SQLite counts every row an UPDATE matches, even if its values stay the same, so zero means
    // that no row has this id.
    if (updated.rows_affected() == 0) c.query(kSqliteInsertTab, rows::insert_params(tab, tab.folder_id));
}

// Takes the tab by value so that the coroutine owns it while suspended; the pool is only
// referenced and must outlive the await.
Task<void> upsert_local(const db::SqlitePool& local, TabRow tab, LocalCopy kind) {
    auto write = [tab = std::move(tab), kind](db::SqliteConnection& c) { upsert_tab(c, tab, kind); };
    co_await local.transaction(std::move(write));
}

// The tab as the client sent it, ready for the statements.
TabRow tab_of(const models::CreateNewTabDto& dto, const OwnerRows& owner, std::optional<std::string> folder) {
    TabRow t;
    // An id from the client makes the later write an overwrite when that row exists; otherwise a
    // fresh id is made.
    t.id = dto.id ? *dto.id : util::new_prefixed_id("tab_");
    // Environment and workspace come from the resolved parent rows, not from the body, whose
    // references may be names or blank.
    t.app_env_id = owner.environment_id;
    t.folder_id = std::move(folder);
    t.name = dto.name;
    t.method_name = dto.method_name;
    t.tab_name = dto.tab_name;
    t.payload = dto.payload;
    t.headers = dto.headers;
    t.authorization = dto.authorization;
    t.color_code = dto.color_code;
    t.icons = dto.icons;
    // These defaults are filled in before the write, so overwriting an existing tab without giving
    // a protocol or body type sets them to "http" and "none".
    t.protocol = dto.protocol ? *dto.protocol : std::string("http");
    t.body_type = dto.body_type ? *dto.body_type : std::string("none");
    t.is_active = true;
    t.workspace_id = owner.workspace_id;
    return t;
}

// A field absent from the body keeps its value. A given text replaces it, so a field can become an
// empty string but not go back to null. Environment, folder and workspace are not touched. The
// texts are moved out, so the body must not be read afterwards.
void apply_update(TabRow& t, models::UpdateNewTabDto& dto) {
    auto take = [](std::optional<std::string>& field, std::optional<std::string>& given) {
        if (given) field = std::move(given);
    };
    if (dto.name) t.name = std::move(*dto.name);
    if (dto.method_name) t.method_name = std::move(*dto.method_name);
    take(t.tab_name, dto.tab_name);
    take(t.payload, dto.payload);
    take(t.headers, dto.headers);
    take(t.authorization, dto.authorization);
    take(t.color_code, dto.color_code);
    take(t.icons, dto.icons);
    take(t.protocol, dto.protocol);
    take(t.body_type, dto.body_type);
    if (dto.is_active) t.is_active = *dto.is_active;
}

// For example: Created request 'Login' (POST).
std::string request_details(std::string_view verb, const TabRow& t) {
    return std::string(verb) + " request '" + t.name + "' (" + t.method_name + ")";
}

// The entry is filed under the owner of the tab's environment, who need not be the caller. The id
// is passed separately from the row.
models::SyncLogRow tab_log_entry(const OwnedTab& saved, std::string action, std::string details,
                                 std::string_view id, std::optional<std::string> previous) {
    return models::SyncLogRow{
        .id = {},
        .user_id = saved.owner_id,
        .user_name = std::nullopt,
        .action = std::move(action),
        .entity_type = "tab",
        .entity_id = std::string(id),
        .entity_name = saved.row.name,
        .details = std::move(details),
        .previous_state = std::move(previous),
        .new_state = action == "DELETE_EVERYONE" ? std::nullopt : rows::pretty(saved.row),
        .created_at = {},
    };
}

// Without a workspace every visible row, with one those of that workspace.
template <class Row>
Task<std::vector<Row>> list_filtered(const db::Store& store, const Caller& caller,
                                     const std::optional<std::string>& workspace_id, const db::Statement& all,
                                     const db::Statement& of_workspace) {
    // A workspace of only white space counts as none given.
    std::string workspace(workspace_id ? util::trim_white_space(*workspace_id) : std::string_view{});
    SqlParams p = co_await workspace_access::condition_params(caller);
    // The unfiltered statement has four placeholders, so it must run before the workspace is
    // appended as a fifth value.
    if (workspace.empty()) co_return co_await store.fetch_all<Row>(all, std::move(p));
    p.emplace_back(std::move(workspace));
    co_return co_await store.fetch_all<Row>(of_workspace, std::move(p));
}

}  // namespace

// ---- Shared helpers.

Task<std::optional<OwnedTab>> rows::find_tab(const db::Store& store, const Caller& caller, std::string_view id) {
    // The id is a view used after this suspension, so its text must stay alive until the task is
    // done.
    SqlParams p = co_await workspace_access::condition_params(caller);
    // Fifth after the four visibility values, matching $5 and ?5.
    p.emplace_back(std::string(id));
    co_return co_await store.fetch_optional<OwnedTab>(statements().get, std::move(p));
}

Task<std::vector<TabRow>> rows::list_tabs_on(const db::Store& store, const Caller& caller,
                                             const std::optional<std::string>& workspace) {
    co_return co_await list_filtered<TabRow>(store, caller, workspace, statements().list, statements().by_workspace);
}

// For example, " NULL " is trimmed to "NULL", folded to "null" and matches.
bool is_no_folder(std::string_view reference) {
    std::string_view t = util::trim_white_space(reference);
    // Folds only the first argument, so the second must already be lower case. The size check also
    // keeps b[i] in range.
    auto equals_ascii_ci = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            // 'N' becomes 'n'; bytes outside A to Z pass unchanged, whatever the locale.
            char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
            if (c != b[i]) return false;
        }
        return true;
    };
    return t.empty() || equals_ascii_ci(t, "null") || equals_ascii_ci(t, "undefined");
}

// Called after the write has succeeded, so listeners that reload find the new state.
void publish_collection_event(const db::AppState& state, const std::optional<std::string>& workspace_id) {
    db::publish_workspace_event(state, workspace_id ? std::string_view(*workspace_id) : std::string_view("all"),
                                "collections_updated");
}

NamedStatements route_statements() {
    NamedStatements out;
    out.emplace_back("get_tab", statements().get);
    out.emplace_back("list_tabs_of_workspace", statements().by_workspace);
    rows::add_owner_row_statements(out);
    // SQLite needs two statements where Postgres needs one, so the Postgres upsert is paired with
    // both the UPDATE here and the INSERT below.
    out.emplace_back("upsert_tab_fields", db::Statement{kPgUpsertTab, kSqliteUpsertFields});
    out.emplace_back("insert_tab", db::Statement{kPgUpsertTab, kSqliteInsertTab});
    out.emplace_back("clear_tombstone", rows::kClearTombstone);
    rows::add_sync_log_statements(out);
    return out;
}

// ---- Saved requests.

Task<TabRow> get_tab(const db::AppState& state, const Caller& caller, std::string_view id) {
    db::Store store = co_await db::Store::from(state);
    // Drops the owner id, which is loaded for the sync log and is not part of the reply.
    co_return (co_await load_tab(store, caller, id)).row;
}

Task<std::vector<TabRow>> list_tabs(const db::AppState& state, const Caller& caller, std::string_view,
                                    std::optional<std::string> workspace_id) {
    db::Store store = co_await db::Store::from(state);
    co_return co_await rows::list_tabs_on(store, caller, workspace_id);
}

Task<std::vector<models::TabWithFolderRow>> list_tabs_with_folder(const db::AppState& state, const Caller& caller,
                                                                  std::string_view,
                                                                  std::optional<std::string> workspace_id) {
    db::Store store = co_await db::Store::from(state);
    co_return co_await list_filtered<models::TabWithFolderRow>(store, caller, workspace_id, statements().with_folder,
                                                               statements().with_folder_by_workspace);
}

Task<TabRow> create_tab(const db::AppState& state, const Caller& caller, models::CreateNewTabDto dto) {
    db::Store store = co_await db::Store::from(state);
    // Every refusal comes before the first write.
    if (dto.id && co_await tab_visibility::probe_tab(store, caller, *dto.id) == Probe::hidden)
        throw AppError::forbidden(std::string(kCannotUseTab));
    // Resolved before the owner rows, because a hidden folder must be refused before anything is
    // written.
    std::optional<std::string> folder = co_await resolve_folder(store, caller, dto.folder_id);
    // May still refuse the workspace. In the cloud the parent rows exist once this returns;
    // locally their inserts wait in owner.local_inserts for the transaction below.
    OwnerRows owner = co_await ensure_owner_rows(state, store, caller, dto.workspace_id, dto.app_env_id);
    TabRow tab = tab_of(dto, owner, std::move(folder));

    if (store.is_cloud()) {
        SqlParams p = rows::insert_params(tab, tab.folder_id);
        // The values are id, environment, folder, ten fields, is_active and workspace, at indexes
        // 0 to 14. Removing index 13 moves the workspace up to become $14, as the upsert expects.
        p.erase(p.begin() + 13);  // is_active: the statement writes true
        try {
            co_await store.cloud()->query(std::string(kPgUpsertTab), std::move(p));
        } catch (const AppError& e) {
            // Logged and passed on: a failed cloud insert leaves no local copy and sends no event.
            std::fprintf(stderr, "❌ INSERT INTO tbl_new_tab error: %s\n", error::fmt_debug(e).c_str());
            throw;
        }
        // On a conflict the upsert keeps the stored environment, folder and active flag, so the
        // row is read again and not answered from tab.
        OwnedTab saved = co_await load_tab(store, caller, tab.id);
        // The awaitable does nothing until awaited, so a failure in it surfaces inside
        // ignore_failure and the cloud write stands.
        Task<void> copy = upsert_local(state.sqlite_pool, saved.row, LocalCopy::create);
        co_await rows::ignore_failure(std::move(copy));
        publish_collection_event(state, saved.row.workspace_id);
        co_return std::move(saved.row);
    }

    // One write transaction for the whole create (parent rows, the tab, its
    // read-back, tombstone and sync-log entry): each commit of the in-memory
    // store walks all its pages.
    SqlParams seen = co_await workspace_access::condition_params(caller);
    // The read-back's parameters are prepared here because the transaction body is a plain
    // function and cannot await condition_params.
    seen.emplace_back(tab.id);
    // Captures by reference, which holds because this coroutine's frame stays alive while it
    // awaits the transaction.
    auto write = [&tab, &owner, &seen](db::SqliteConnection& c) -> std::optional<std::pair<OwnedTab, rows::SyncLogInsert>> {
        // Parent rows go first: the tab refers to them, and the read-back joins the environment.
        rows::write_local_inserts(c, owner);
        upsert_tab(c, tab, LocalCopy::create);
        // Runs on the transaction's own connection, so it sees the rows just written before they
        // are committed.
        auto found = c.query(static_cast<const db::Statement&>(statements().get).sqlite, seen);
        if (found.empty()) return std::nullopt;
        OwnedTab saved = OwnedTab::from_sqlite_row(found, 0);
        try {
            // An error here is swallowed, so a failure to clear the tombstone does not undo the
            // create.
            c.query(rows::kClearTombstone.sqlite, db::params(saved.row.id));
        } catch (const AppError&) {
        }
        models::SyncLogRow entry =
            tab_log_entry(saved, "CREATE", request_details("Created", saved.row), saved.row.id, std::nullopt);
        // Built once, then written locally and handed out with the tab, so that the cloud copy is
        // made from the same insert.
        rows::SyncLogInsert log = rows::sync_log_insert(entry);
        rows::write_sync_log(c, log);
        return std::pair{std::move(saved), std::move(log)};
    };
    auto written = co_await store.local()->transaction(std::move(write));
    if (!written) throw tab_not_found(tab.id);
    OwnedTab& saved = written->first;

    std::optional<db::PgPool> cloud;
    // With local_only the pool stays empty, so no mirror task is queued and the log copy gets no
    // cloud pool.
    if (!dto.local_only.value_or(false)) cloud = co_await db::get_cloud_pool(state);
    if (cloud) {
        auto executor = co_await boost::asio::this_coro::executor;
        // Everything is captured by value because the queue may run the task after this request
        // has ended. The closure itself is no coroutine: it only passes its captures to one.
        db::MirrorTask task = [tab = saved.row, owner, local = state.sqlite_pool, pool = *cloud]() {
            return mirror_create_tab(tab, owner.owner_id, owner.workspace_id, local, pool);
        };
        state.mirror_queue.push(executor, "create_tab", saved.row.id, std::move(task));
    }
    auto executor = co_await boost::asio::this_coro::executor;
    // Not awaited, so the answer does not wait for the log to reach the cloud.
    rows::copy_sync_log(state, cloud, executor, std::move(written->second));
    publish_collection_event(state, saved.row.workspace_id);
    // The explicit move matters: saved.row is part of another object, so a plain co_return would
    // copy it.
    co_return std::move(saved.row);
}

Task<TabRow> update_tab(const db::AppState& state, const Caller& caller, std::string_view id,
                        models::UpdateNewTabDto dto) {
    db::Store store = co_await db::Store::from(state);
    // Gives the 404 for a missing or hidden tab before any write, and supplies the values that the
    // body leaves out.
    OwnedTab stored = co_await load_tab(store, caller, id);
    // A copy, so that stored.row keeps the earlier state for the sync log.
    TabRow changed = stored.row;
    apply_update(changed, dto);
    SqlParams set = rows::update_params(changed);

    if (store.is_cloud()) {
        std::int64_t updated = co_await store.execute(rows::kUpdateTab, std::move(set));
        // The tab was there a moment ago, so zero means it went between the load and the UPDATE.
        // It is then inserted whole, since the UPDATE's values lack environment, folder and
        // workspace.
        if (updated == 0) {
            auto again = rows::insert_params(changed, changed.folder_id);
            try {
                co_await store.cloud()->query(std::string(rows::kPgInsertUpdatedTab), std::move(again));
            } catch (const std::exception&) {
            }
        }
        // The update form also carries the active flag, and inserts the tab if the local store
        // lacks it.
        Task<void> copy = upsert_local(state.sqlite_pool, changed, LocalCopy::update);
        co_await rows::ignore_failure(std::move(copy));
        // Also settles the swallowed insert above: if the tab is still missing, this throws the
        // 404.
        OwnedTab saved = co_await load_tab(store, caller, id);
        publish_collection_event(state, saved.row.workspace_id);
        co_return std::move(saved.row);
    }

    std::optional<std::string> previous = rows::pretty(stored.row);
    // The row count is not needed: if the tab has gone, the load that follows throws before
    // anything is mirrored or logged.
    co_await store.execute(rows::kUpdateTab, std::move(set));
    OwnedTab saved = co_await load_tab(store, caller, id);
    std::optional<db::PgPool> cloud = co_await db::get_cloud_pool(state);
    if (cloud) {
        auto executor = co_await boost::asio::this_coro::executor;
        // Holds its own copies of the row and the pool, since it may run after the reply. It
        // mirrors the row as read back, not the values sent.
        db::MirrorTask task = [tab = saved.row, pool = *cloud]() { return mirror_update_tab(tab, pool); };
        state.mirror_queue.push(executor, "update_tab", saved.row.id, std::move(task));
    }
    models::SyncLogRow entry =
        tab_log_entry(saved, "UPDATE", request_details("Updated", saved.row), id, std::move(previous));
    // Awaited, unlike the log copy in create_tab, and run outside the update's own write, which is
    // already complete.
    co_await insert_sync_log(state, cloud, std::move(entry));
    publish_collection_event(state, saved.row.workspace_id);
    co_return std::move(saved.row);
}

}  // namespace korvi::service::tab_service
