#include "service/tab_service.hpp"

#include "db/workspace_events.hpp"
#include "error/app_error.hpp"
#include "service/tab_rows.hpp"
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
using rows::text_or_null;

// ---- Statements. Those that filter by the caller carry the visibility
// condition, whose parameters come first ($1..$4, ?1..?4); their own follow
// from $5 (?5).

constexpr std::string_view kTabColumnsPg =
    "t.id, t.app_env_id, t.folder_id, t.name, t.method_name, t.tab_name, t.payload, t.headers, t.\"authorization\", "
    "t.color_code, t.icons, t.protocol, t.body_type, t.is_active, t.created_at::text as created_at, t.workspace_id";
constexpr std::string_view kTabColumnsSqlite =
    "t.id, t.app_env_id, t.folder_id, t.name, t.method_name, t.tab_name, t.payload, t.headers, t.\"authorization\", "
    "t.color_code, t.icons, t.protocol, t.body_type, t.is_active, datetime(t.created_at) as created_at, "
    "t.workspace_id";
constexpr std::string_view kTabJoin = " FROM tbl_new_tab t JOIN tbl_app_environments te ON te.id = t.app_env_id ";

// A tab of the workspace $5, given by id or by name: its own workspace, its
// folder's, or (without its own) its environment's.
constexpr std::string_view kInWorkspace =
    "(t.workspace_id = $5 OR t.workspace_id IN (SELECT id FROM tbl_wordspace WHERE name = $5) "
    "OR t.folder_id IN (SELECT id FROM tbl_folder_name WHERE workspace_id = $5 "
    "OR workspace_id IN (SELECT id FROM tbl_wordspace WHERE name = $5)) "
    "OR (t.workspace_id IS NULL AND t.app_env_id IN (SELECT id FROM tbl_app_environments WHERE workspace_id = $5 "
    "OR workspace_id IN (SELECT id FROM tbl_wordspace WHERE name = $5))))";

std::string sqlite_numbered(std::string_view postgres) {
    std::string out(postgres);
    for (std::size_t at = out.find('$'); at != std::string::npos; at = out.find('$', at + 1)) out[at] = '?';
    return out;
}

struct TabStatements {
    std::string get_pg, get_sqlite, probe_pg, probe_sqlite, list_pg, list_sqlite, by_ws_pg, by_ws_sqlite;
    std::string folder_probe_pg, folder_probe_sqlite, folder_by_name_pg, folder_by_name_sqlite;

    TabStatements() {
        const auto& tab = tab_visibility::tab_visible();
        const auto& folder = tab_visibility::folder_visible();
        auto cat = [](std::initializer_list<std::string_view> parts) {
            std::string s;
            for (auto p : parts) s += p;
            return s;
        };
        // The caller's tab by id, with its owner for the sync log.
        get_pg = cat({"SELECT ", kTabColumnsPg, ", te.user_id AS owner_id", kTabJoin, "WHERE t.id = $5 AND ",
                      tab.postgres, " LIMIT 1"});
        get_sqlite = cat({"SELECT ", kTabColumnsSqlite, ", te.user_id AS owner_id", kTabJoin, "WHERE t.id = ?5 AND ",
                          tab.sqlite, " LIMIT 1"});
        // Whether a tab id is taken (a row) and by a tab the caller sees (1).
        probe_pg = cat({"SELECT CASE WHEN ", tab.postgres,
                        " THEN 1 ELSE 0 END AS visible FROM tbl_new_tab t "
                        "LEFT JOIN tbl_app_environments te ON te.id = t.app_env_id WHERE t.id = $5"});
        probe_sqlite = cat({"SELECT CASE WHEN ", tab.sqlite,
                            " THEN 1 ELSE 0 END AS visible FROM tbl_new_tab t "
                            "LEFT JOIN tbl_app_environments te ON te.id = t.app_env_id WHERE t.id = ?5"});
        list_pg = cat({"SELECT ", kTabColumnsPg, kTabJoin, "WHERE t.is_active = true AND ", tab.postgres,
                       " ORDER BY t.created_at ASC"});
        list_sqlite = cat({"SELECT ", kTabColumnsSqlite, kTabJoin, "WHERE t.is_active = 1 AND ", tab.sqlite,
                           " ORDER BY t.created_at ASC"});
        by_ws_pg = cat({"SELECT ", kTabColumnsPg, kTabJoin, "WHERE t.is_active = true AND ", kInWorkspace, " AND ",
                        tab.postgres, " ORDER BY t.created_at ASC"});
        by_ws_sqlite = cat({"SELECT ", kTabColumnsSqlite, kTabJoin, "WHERE t.is_active = 1 AND ",
                            sqlite_numbered(kInWorkspace), " AND ", tab.sqlite, " ORDER BY t.created_at ASC"});
        // A folder reference of a new tab: taken and seen, then by name among the seen ones.
        folder_probe_pg = cat({"SELECT CASE WHEN ", folder.postgres,
                               " THEN 1 ELSE 0 END AS visible FROM tbl_folder_name f "
                               "LEFT JOIN tbl_app_environments fe ON fe.id = f.app_env_id WHERE f.id = $5"});
        folder_probe_sqlite = cat({"SELECT CASE WHEN ", folder.sqlite,
                                   " THEN 1 ELSE 0 END AS visible FROM tbl_folder_name f "
                                   "LEFT JOIN tbl_app_environments fe ON fe.id = f.app_env_id WHERE f.id = ?5"});
        folder_by_name_pg = cat({"SELECT f.id FROM tbl_folder_name f JOIN tbl_app_environments fe ON fe.id = f.app_env_id "
                                 "WHERE f.name = $5 AND ", folder.postgres, " LIMIT 1"});
        folder_by_name_sqlite = cat({"SELECT f.id FROM tbl_folder_name f JOIN tbl_app_environments fe ON fe.id = "
                                     "f.app_env_id WHERE f.name = ?5 AND ", folder.sqlite, " LIMIT 1"});
        get = {get_pg, get_sqlite};
        probe = {probe_pg, probe_sqlite};
        list = {list_pg, list_sqlite};
        by_workspace = {by_ws_pg, by_ws_sqlite};
        folder_probe = {folder_probe_pg, folder_probe_sqlite};
        folder_by_name = {folder_by_name_pg, folder_by_name_sqlite};
    }
    TabStatements(const TabStatements&) = delete;  // the views below point into the texts above

    db::Statement get, probe, list, by_workspace, folder_probe, folder_by_name;
};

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
constexpr std::string_view kSqliteInsertTab =
    "INSERT INTO tbl_new_tab (id, app_env_id, folder_id, name, method_name, tab_name, payload, headers, "
    "\"authorization\", color_code, icons, protocol, body_type, is_active, workspace_id) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr db::Statement kClearTombstone{.postgres = "DELETE FROM tbl_deleted_records WHERE id = $1",
                                        .sqlite = "DELETE FROM tbl_deleted_records WHERE id = ?"};

// ---- Helpers.

// The tab as the caller sees it, with the user it is booked to.
struct SeenTab {
    TabRow row;
    std::string owner_id;

    template <class Rows>
    static SeenTab read(const Rows& rows, std::size_t i) {
        return SeenTab{db::read_row<TabRow>(rows, i), db::get_or_empty<std::string>(rows, i, "owner_id")};
    }
    static SeenTab from_pg_row(const db::PgRows& rows, std::size_t i) { return read(rows, i); }
    static SeenTab from_sqlite_row(const db::SqliteRows& rows, std::size_t i) { return read(rows, i); }
};

AppError tab_not_found(std::string_view id) { return AppError::not_found("Tab not found with id: " + std::string(id)); }

Task<SqlParams> caller_params(const Caller& caller) { co_return co_await workspace_access::condition_params(caller); }

Task<std::optional<SeenTab>> find_seen_tab(const db::Store& store, const Caller& caller, std::string_view id) {
    SqlParams p = co_await caller_params(caller);
    p.emplace_back(std::string(id));
    co_return co_await store.fetch_optional<SeenTab>(statements().get, std::move(p));
}

Task<SeenTab> load_seen_tab(const db::Store& store, const Caller& caller, std::string_view id) {
    auto tab = co_await find_seen_tab(store, caller, id);
    if (!tab) throw tab_not_found(id);
    co_return std::move(*tab);
}

enum class Probe { absent, hidden, seen };

// Whether an id names a row, and one the caller sees.
Task<Probe> probe(const db::Store& store, const Caller& caller, const db::Statement& statement,
                  std::string_view id) {
    SqlParams p = co_await caller_params(caller);
    p.emplace_back(std::string(id));
    auto seen = co_await store.with_rows(statement, std::move(p), [](const auto& rows) -> std::optional<bool> {
        if (rows.size() == 0) return std::nullopt;
        return db::get<std::int32_t>(rows, 0, "visible") != 0;
    });
    co_return !seen ? Probe::absent : *seen ? Probe::seen : Probe::hidden;
}

constexpr std::string_view kCannotUseTab = "You do not have access to this request.";
constexpr std::string_view kCannotUseFolder = "You do not have access to this folder.";

// The folder a new tab names. Cloud: the reference itself (an unknown one is
// refused by the folder key); local: by id, else by name, else none. A folder
// the caller may not see is refused on both.
Task<std::optional<std::string>> resolve_folder(const db::Store& store, const Caller& caller,
                                                const std::optional<std::string>& reference) {
    if (!reference || is_no_folder(*reference)) co_return std::nullopt;
    std::string folder(util::trim_white_space(*reference));
    Probe found = co_await probe(store, caller, statements().folder_probe, folder);
    if (found == Probe::hidden) throw AppError::forbidden(std::string(kCannotUseFolder));
    if (found == Probe::seen || store.is_cloud()) co_return folder;
    SqlParams p = co_await caller_params(caller);
    p.emplace_back(folder);
    auto rows = co_await store.with_rows(statements().folder_by_name, std::move(p), [](const auto& r) {
        return r.size() == 0 ? std::optional<std::string>() : db::get<std::string>(r, 0, "id");
    });
    co_return rows;
}

// A tab written to the local store: its fields set (a create keeps the stored
// workspace when it has none; an update sets the active flag), else inserted
// whole, in one transaction.
enum class LocalCopy { create, update };

Task<void> upsert_local(const db::SqlitePool& local, TabRow tab, LocalCopy kind) {
    auto write = [tab = std::move(tab), kind](db::SqliteConnection& c) {
        SqlParams set;
        append_fields(set, tab);
        if (kind == LocalCopy::create) {
            set.emplace_back(text_or_null(tab.workspace_id));
        } else {
            set.emplace_back(tab.is_active);
        }
        set.emplace_back(tab.id);
        auto updated = c.query(kind == LocalCopy::create ? kSqliteUpsertFields : rows::kUpdateTab.sqlite, set);
        if (updated.rows_affected() == 0) c.query(kSqliteInsertTab, rows::insert_params(tab, tab.folder_id));
    };
    co_await local.transaction(std::move(write));
}

// For the follow-up writes whose failure does not change the reply.
Task<void> ignore_failure(Task<void> step) {
    try {
        co_await std::move(step);
    } catch (const std::exception&) {
    }
}

// The tab as the client sent it, ready for the statements.
TabRow tab_of(const models::CreateNewTabDto& dto, const OwnerRows& owner, std::optional<std::string> folder) {
    TabRow t;
    t.id = dto.id ? *dto.id : new_prefixed_id("tab_");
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
    t.protocol = dto.protocol ? *dto.protocol : std::string("http");
    t.body_type = dto.body_type ? *dto.body_type : std::string("none");
    t.is_active = true;
    t.workspace_id = owner.workspace_id;
    return t;
}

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

std::optional<std::string> pretty(const TabRow& t) {
    try {
        return t.serialize_pretty();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

models::SyncLogRow tab_log_entry(const SeenTab& saved, std::string action, std::string_view verb, std::string_view id,
                           std::optional<std::string> previous) {
    return models::SyncLogRow{
        .id = {},
        .user_id = saved.owner_id,
        .user_name = std::nullopt,
        .action = std::move(action),
        .entity_type = "tab",
        .entity_id = std::string(id),
        .entity_name = saved.row.name,
        .details = std::string(verb) + " request '" + saved.row.name + "' (" + saved.row.method_name + ")",
        .previous_state = std::move(previous),
        .new_state = pretty(saved.row),
        .created_at = {},
    };
}

}  // namespace

// ---- Shared helpers.

bool is_no_folder(std::string_view reference) {
    std::string_view t = util::trim_white_space(reference);
    auto equals_ascii_ci = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
            if (c != b[i]) return false;
        }
        return true;
    };
    return t.empty() || equals_ascii_ci(t, "null") || equals_ascii_ci(t, "undefined");
}

std::string new_prefixed_id(std::string_view prefix) {
    return std::string(prefix) + util::format_uuid(util::random_uuid_v4(), false);
}

void publish_collection_event(const db::AppState& state, const std::optional<std::string>& workspace_id) {
    db::publish_workspace_event(state, workspace_id ? std::string_view(*workspace_id) : std::string_view("all"),
                                "collections_updated");
}

// ---- Saved requests.

Task<TabRow> get_tab(const db::AppState& state, const Caller& caller, std::string_view id) {
    db::Store store = co_await db::Store::from(state);
    co_return (co_await load_seen_tab(store, caller, id)).row;
}

Task<std::vector<TabRow>> list_tabs(const db::AppState& state, const Caller& caller, std::string_view,
                                    std::optional<std::string> workspace_id) {
    std::string workspace(workspace_id ? util::trim_white_space(*workspace_id) : std::string_view{});
    db::Store store = co_await db::Store::from(state);
    SqlParams p = co_await caller_params(caller);
    if (workspace.empty()) co_return co_await store.fetch_all<TabRow>(statements().list, std::move(p));
    p.emplace_back(std::move(workspace));
    co_return co_await store.fetch_all<TabRow>(statements().by_workspace, std::move(p));
}

Task<TabRow> create_tab(const db::AppState& state, const Caller& caller, models::CreateNewTabDto dto) {
    db::Store store = co_await db::Store::from(state);
    // Every refusal comes before the first write.
    if (dto.id && co_await probe(store, caller, statements().probe, *dto.id) == Probe::hidden)
        throw AppError::forbidden(std::string(kCannotUseTab));
    std::optional<std::string> folder = co_await resolve_folder(store, caller, dto.folder_id);
    OwnerRows owner = co_await ensure_owner_rows(state, store, caller, dto.workspace_id, dto.app_env_id);
    TabRow tab = tab_of(dto, owner, std::move(folder));

    if (store.is_cloud()) {
        SqlParams p = rows::insert_params(tab, tab.folder_id);
        p.erase(p.begin() + 13);  // is_active: the statement writes true
        try {
            co_await store.cloud()->query(std::string(kPgUpsertTab), std::move(p));
        } catch (const AppError& e) {
            std::fprintf(stderr, "❌ INSERT INTO tbl_new_tab error: %s\n", error::fmt_debug(e).c_str());
            throw;
        }
        SeenTab saved = co_await load_seen_tab(store, caller, tab.id);
        Task<void> copy = upsert_local(state.sqlite_pool, saved.row, LocalCopy::create);
        co_await ignore_failure(std::move(copy));
        publish_collection_event(state, saved.row.workspace_id);
        co_return std::move(saved.row);
    }

    co_await upsert_local(*store.local(), tab, LocalCopy::create);
    SeenTab saved = co_await load_seen_tab(store, caller, tab.id);
    auto id_param = db::params(saved.row.id);
    try {
        co_await store.execute(kClearTombstone, std::move(id_param));
    } catch (const std::exception&) {
    }

    std::optional<db::PgPool> cloud;
    if (!dto.local_only.value_or(false)) cloud = co_await db::get_cloud_pool(state);
    if (cloud) {
        auto executor = co_await boost::asio::this_coro::executor;
        db::MirrorTask task = [tab = saved.row, owner, local = state.sqlite_pool, pool = *cloud]() {
            return mirror_create_tab(tab, owner.owner_id, owner.workspace_id, local, pool);
        };
        state.mirror_queue.push(executor, "create_tab", saved.row.id, std::move(task));
    }
    models::SyncLogRow entry = tab_log_entry(saved, "CREATE", "Created", saved.row.id, std::nullopt);
    co_await insert_sync_log(state, cloud, std::move(entry));
    publish_collection_event(state, saved.row.workspace_id);
    co_return std::move(saved.row);
}

Task<TabRow> update_tab(const db::AppState& state, const Caller& caller, std::string_view id,
                        models::UpdateNewTabDto dto) {
    db::Store store = co_await db::Store::from(state);
    SeenTab stored = co_await load_seen_tab(store, caller, id);
    TabRow changed = stored.row;
    apply_update(changed, dto);
    SqlParams set = rows::update_params(changed);

    if (store.is_cloud()) {
        std::int64_t updated = co_await store.execute(rows::kUpdateTab, std::move(set));
        if (updated == 0) {
            auto again = rows::insert_params(changed, changed.folder_id);
            try {
                co_await store.cloud()->query(std::string(rows::kPgInsertUpdatedTab), std::move(again));
            } catch (const std::exception&) {
            }
        }
        Task<void> copy = upsert_local(state.sqlite_pool, changed, LocalCopy::update);
        co_await ignore_failure(std::move(copy));
        SeenTab saved = co_await load_seen_tab(store, caller, id);
        publish_collection_event(state, saved.row.workspace_id);
        co_return std::move(saved.row);
    }

    std::optional<std::string> previous = pretty(stored.row);
    co_await store.execute(rows::kUpdateTab, std::move(set));
    SeenTab saved = co_await load_seen_tab(store, caller, id);
    std::optional<db::PgPool> cloud = co_await db::get_cloud_pool(state);
    if (cloud) {
        auto executor = co_await boost::asio::this_coro::executor;
        db::MirrorTask task = [tab = saved.row, pool = *cloud]() { return mirror_update_tab(tab, pool); };
        state.mirror_queue.push(executor, "update_tab", saved.row.id, std::move(task));
    }
    models::SyncLogRow entry = tab_log_entry(saved, "UPDATE", "Updated", id, std::move(previous));
    co_await insert_sync_log(state, cloud, std::move(entry));
    publish_collection_event(state, saved.row.workspace_id);
    co_return std::move(saved.row);
}

}  // namespace korvi::service::tab_service
