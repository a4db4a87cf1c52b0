// Folders and collections (folders without a parent).
#include "service/tab_service.hpp"

#include "error/app_error.hpp"
#include "service/tab_internal.hpp"
#include "service/tab_visibility.hpp"
#include "utils/text.hpp"
#include "utils/uuid.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>

namespace korvi::service::tab_service {
namespace {

using db::SqlParams;
using models::FolderRow;
using tab_visibility::BuiltStatement;
using tab_visibility::Probe;

// ---- Statements. Those that filter by the caller carry the visibility
// condition ($1..$4); their own parameters follow from $5.

constexpr std::string_view kFolderColumnsPg =
    "f.id, f.user_id, f.app_env_id, f.parent_id, f.name, f.created_at::text as created_at, f.color_code, f.icons, "
    "p.name as parent_name, f.workspace_id";
// Gives the same names in the same order as the Postgres list, so that FolderRow can be read from
// either store. A column added to one list belongs in the other too.
constexpr std::string_view kFolderColumnsSqlite =
    "f.id, f.user_id, f.app_env_id, f.parent_id, f.name, datetime(f.created_at) as created_at, f.color_code, "
    "f.icons, p.name as parent_name, f.workspace_id";
// The LEFT JOIN keeps collections, which have no parent row. The inner JOIN drops a folder whose
// environment row does not exist. The conditions appended later refer to the alias f, so it must
// keep its name.
constexpr std::string_view kFolderJoin =
    " FROM tbl_folder_name f LEFT JOIN tbl_folder_name p ON f.parent_id = p.id "
    "JOIN tbl_app_environments fe ON fe.id = f.app_env_id ";

// A folder of the workspace $5, by id or name: its own, its parent's, or
// (without its own) its environment's.
constexpr std::string_view kInWorkspace =
    "(f.workspace_id = $5 OR f.workspace_id IN (SELECT id FROM tbl_wordspace WHERE name = $5) "
    "OR f.parent_id IN (SELECT id FROM tbl_folder_name WHERE workspace_id = $5 "
    "OR workspace_id IN (SELECT id FROM tbl_wordspace WHERE name = $5)) "
    "OR (f.workspace_id IS NULL AND f.app_env_id IN (SELECT id FROM tbl_app_environments WHERE workspace_id = $5 "
    "OR workspace_id IN (SELECT id FROM tbl_wordspace WHERE name = $5))))";

// Returns an owned string, so the pieces need to live only for the call.
std::string cat(std::initializer_list<std::string_view> parts) {
    std::string s;
    for (auto p : parts) s += p;
    return s;
}

// The statement texts, put together once. The member seen must stay first: members are initialised
// in the order of their declaration, and each statement below reads it.
struct FolderStatements {
    const workspace_access::SqlCondition& seen = tab_visibility::folder_visible();
    BuiltStatement get{cat({"SELECT ", kFolderColumnsPg, kFolderJoin, "WHERE f.id = $5 AND ", seen.postgres}),
                       cat({"SELECT ", kFolderColumnsSqlite, kFolderJoin, "WHERE f.id = ?5 AND ", seen.sqlite})};
    // Without an ORDER BY, the database chooses which id comes back when several visible folders
    // share the name.
    BuiltStatement by_name{cat({"SELECT f.id", kFolderJoin, "WHERE f.name = $5 AND ", seen.postgres, " LIMIT 1"}),
                           cat({"SELECT f.id", kFolderJoin, "WHERE f.name = ?5 AND ", seen.sqlite, " LIMIT 1"})};
    // The one statement here without a parameter of its own. It must be run with the caller's
    // values alone, with no fifth one added.
    BuiltStatement list{cat({"SELECT ", kFolderColumnsPg, kFolderJoin, "WHERE ", seen.postgres, " ORDER BY f.name ASC"}),
                        cat({"SELECT ", kFolderColumnsSqlite, kFolderJoin, "WHERE ", seen.sqlite,
                             " ORDER BY f.name ASC"})};
    // The workspace condition is written once with Postgres numbering and passed through
    // sqlite_numbered for the other text. Numbered parameters let the single value $5 stand in all
    // its places.
    BuiltStatement by_workspace{
        cat({"SELECT ", kFolderColumnsPg, kFolderJoin, "WHERE ", kInWorkspace, " AND ", seen.postgres,
             " ORDER BY f.name ASC"}),
        cat({"SELECT ", kFolderColumnsSqlite, kFolderJoin, "WHERE ", tab_visibility::sqlite_numbered(kInWorkspace),
             " AND ", seen.sqlite, " ORDER BY f.name ASC"})};
};

const FolderStatements& statements() {
    // Built on the first call rather than at program start, so it does not depend on the order in
    // which the statics of other files are set up. The language makes this first initialisation
    // thread-safe.
    static const FolderStatements s;
    return s;
}

// A client id overwrites the folder that has it (its owner, environment and
// creation time stay).
constexpr std::string_view kPgUpsertFolder =
    "INSERT INTO tbl_folder_name (id, user_id, app_env_id, parent_id, name, color_code, icons, workspace_id) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT (id) DO UPDATE SET name = EXCLUDED.name, "
    "parent_id = EXCLUDED.parent_id, color_code = EXCLUDED.color_code, icons = EXCLUDED.icons, "
    "workspace_id = EXCLUDED.workspace_id";
// A made-up "folder-<ms>" id never overwrites a folder that has it already.
constexpr std::string_view kPgInsertNewFolder =
    "INSERT INTO tbl_folder_name (id, user_id, app_env_id, parent_id, name, color_code, icons, workspace_id) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT (id) DO NOTHING";
// SQLite 3.15 has no upsert: the UPDATE, then the INSERT when it changed no
// row, in one transaction.
constexpr std::string_view kSqliteUpsertFolderFields =
    "UPDATE tbl_folder_name SET name = ?, parent_id = ?, color_code = ?, icons = ?, workspace_id = ? WHERE id = ?";
// Takes its eight values in the order of folder_params, as the two Postgres inserts do. A change
// of column order has to be made in all four places.
constexpr std::string_view kSqliteInsertFolder =
    "INSERT INTO tbl_folder_name (id, user_id, app_env_id, parent_id, name, color_code, icons, workspace_id) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

// Leaves owner, environment and workspace alone, so a folder given a new parent keeps its own
// workspace_id. The id comes last in both texts, which lets one parameter list serve both.
constexpr db::Statement kUpdateFolder{
    .postgres = "UPDATE tbl_folder_name SET name = $1, parent_id = $2, color_code = $3, icons = $4 WHERE id = $5",
    .sqlite = "UPDATE tbl_folder_name SET name = ?, parent_id = ?, color_code = ?, icons = ? WHERE id = ?"};

// ---- Kinds, colours and parents.

constexpr std::string_view kCollectionColor = "#6366f1";
constexpr std::string_view kFolderColor = "#8b5cf6";

std::string_view kind_word(bool has_parent) { return has_parent ? "folder" : "collection"; }

// Colour and icons of a new folder: a "#" colour as given, else the kind's;
// icons as given, else the colour's word ("folder", "collection"), else the kind's.
std::pair<std::string, std::string> create_style(const models::CreateFolderNameDto& dto, bool has_parent) {
    // A blank colour or icon text counts as not given. For instance, colour "folder" without icons
    // and without a parent stores the collection's "#6366f1", as the word is no "#" colour, but
    // the icons become "folder".
    std::string_view color = dto.color_code ? util::trim_white_space(*dto.color_code) : std::string_view{};
    std::string_view icons = dto.icons ? util::trim_white_space(*dto.icons) : std::string_view{};
    std::string stored_color(!color.empty() && color.front() == '#' ? color
                             : has_parent                            ? kFolderColor
                                                                     : kCollectionColor);
    std::string stored_icons(!icons.empty()                                  ? icons
                             : color == "folder" || color == "collection" ? color
                                                                          : kind_word(has_parent));
    return {std::move(stored_color), std::move(stored_icons)};
}

// The colour of an update, by the word given rather than the folder's kind.
std::optional<std::string> updated_color(const std::optional<std::string>& given,
                                         const std::optional<std::string>& stored) {
    // No colour, a blank one or an unknown word such as "red" keeps what is stored. The word
    // "folder" gives "#8b5cf6" even for a collection.
    if (!given) return stored;
    std::string_view c = util::trim_white_space(*given);
    if (c == "folder") return std::string(kFolderColor);
    if (c == "collection") return std::string(kCollectionColor);
    if (!c.empty() && c.front() == '#') return std::string(c);
    return stored;
}

std::optional<std::string> updated_icons(const models::UpdateFolderNameDto& dto,
                                         const std::optional<std::string>& stored) {
    // Icons given in the update win, even over a colour word. A colour such as "#112233" says
    // nothing about icons, so the stored ones stay.
    if (dto.icons) return dto.icons;
    if (dto.color_code && (*dto.color_code == "folder" || *dto.color_code == "collection")) return dto.color_code;
    return stored;
}

// The cloud takes a parent reference as given, the local store looks it up
// (by id, by a visible name, else an id-like text as it is). Either way a
// reference to a folder the caller may not see is refused, and an id that no
// folder has is 404 before anything is written (not the key's failure).
struct ParentRule {
    // Also switches on the check in resolve_parent that drops a reference to the folder itself.
    bool trim;          // compare and store the trimmed text
    bool ignore_case;   // "null" and "undefined" in any ASCII letter case
    bool look_up;       // the local store's lookups
};

// Only a is folded to lower case, so b has to be passed in lower case: "NULL" matches "null", but
// not the other way round. The size check keeps b[i] within range.
bool equals_ascii_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (c != b[i]) return false;
    }
    return true;
}

// The hyphen test covers UUIDs and also a plain name such as "my-api". Of the prefixes, only
// "folder_" lets in texts without a hyphen, such as "folder_12".
bool looks_like_folder_id(std::string_view t) {
    return t.starts_with("col-") || t.starts_with("folder-") || t.starts_with("folder_") ||
           t.find('-') != std::string_view::npos;
}

Task<std::optional<std::string>> resolve_parent(const db::Store& store, const Caller& caller,
                                                const std::string& reference, std::string_view own_id,
                                                ParentRule rule) {
    std::string_view trimmed = util::trim_white_space(reference);
    if (trimmed.empty()) co_return std::nullopt;
    std::string_view word = rule.trim ? trimmed : std::string_view(reference);
    if (rule.ignore_case ? equals_ascii_ci(word, "null") || equals_ascii_ci(word, "undefined")
                         : word == "null" || word == "undefined")
        co_return std::nullopt;
    std::string parent(word);
    if (rule.trim && parent == own_id) co_return std::nullopt;
    Probe found = co_await tab_visibility::probe_folder(store, caller, parent);
    if (found == Probe::hidden) throw AppError::forbidden(std::string(rows::kCannotUseFolder));
    if (found == Probe::seen) co_return parent;
    if (rule.look_up) {
        if (auto named = co_await rows::find_folder_id_by_name(store, caller, parent)) co_return named;
        if (!looks_like_folder_id(parent)) co_return std::nullopt;
    }
    throw rows::folder_not_found(parent);
}

// Compares the text exactly as given, so "NULL" is a reference under this rule, while the two
// rules below read it as no parent.
constexpr ParentRule kCloudCreateRule{.trim = false, .ignore_case = false, .look_up = false};
constexpr ParentRule kCloudUpdateRule{.trim = true, .ignore_case = true, .look_up = false};
constexpr ParentRule kLocalRule{.trim = true, .ignore_case = true, .look_up = true};

// Returns the row as the database holds it, with the creation time and the parent's name that the
// row in memory lacks. The visibility condition applies here too, so the id is added as $5 behind
// the caller's values.
Task<FolderRow> read_back(const db::Store& store, const Caller& caller, std::string_view id) {
    SqlParams p = co_await workspace_access::condition_params(caller);
    p.emplace_back(std::string(id));
    // No row is the database layer's no-row error, as the write before it stands.
    co_return co_await store.fetch_one<FolderRow>(statements().get, std::move(p));
}

// The order is that of the column list in the three INSERT statements, which bind by position.
SqlParams folder_params(const FolderRow& f) {
    return db::params(f.id, f.user_id, f.app_env_id, db::optional_text(f.parent_id), f.name, db::optional_text(f.color_code),
                      db::optional_text(f.icons), db::optional_text(f.workspace_id));
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A new cloud folder under "folder-<ms>": the next millisecond while the id is taken.
Task<std::string> insert_new_cloud_folder(const db::PgPool& cloud, FolderRow folder) {
    // The clock is read once and the attempt number added, so the ids tried are consecutive. With
    // ms = 5000 they run from "folder-5000" to "folder-5999", after which the function gives up
    // with a database error.
    std::int64_t ms = now_ms();
    for (int attempt = 0; attempt < 1000; ++attempt) {
        folder.id = "folder-" + std::to_string(ms + attempt);
        SqlParams p = folder_params(folder);
        auto inserted = co_await cloud.query(std::string(kPgInsertNewFolder), std::move(p));
        // One row means the id was free. On a taken id, ON CONFLICT DO NOTHING reports zero rows
        // instead of an error, and the loop goes on.
        if (inserted.rows_affected() == 1) co_return folder.id;
    }
    throw AppError::database("no free folder id near folder-" + std::to_string(ms));
}

// The kind follows the saved parent, so a folder moved to the top level by an update is logged as
// a collection. The details read, for example, "Created collection 'Api'".
models::SyncLogRow folder_log_entry(const FolderRow& saved, std::string user_id, std::string action,
                                    std::string_view verb, std::string_view id, std::optional<std::string> previous) {
    std::string kind(kind_word(saved.parent_id.has_value()));
    return models::SyncLogRow{
        .id = {},
        .user_id = std::move(user_id),
        .user_name = std::nullopt,
        .action = std::move(action),
        .entity_type = kind,
        .entity_id = std::string(id),
        .entity_name = saved.name,
        .details = std::string(verb) + " " + kind + " '" + saved.name + "'",
        .previous_state = std::move(previous),
        .new_state = rows::pretty(saved),
        .created_at = {},
    };
}

}  // namespace

// ---- Reads shared with the other collection files.

Task<std::optional<FolderRow>> rows::find_folder(const db::Store& store, const Caller& caller, std::string_view id) {
    // The caller's values must come first to fill $1 to $4; the id then becomes $5. An empty
    // result covers both a missing folder and one the caller may not see.
    SqlParams p = co_await workspace_access::condition_params(caller);
    p.emplace_back(std::string(id));
    co_return co_await store.fetch_optional<FolderRow>(statements().get, std::move(p));
}

Task<std::optional<std::string>> rows::find_folder_id_by_name(const db::Store& store, const Caller& caller,
                                                              std::string_view name) {
    // The name is compared as given, and only among folders the caller can see, so a hidden
    // folder's id cannot come back from here.
    SqlParams p = co_await workspace_access::condition_params(caller);
    p.emplace_back(std::string(name));
    co_return co_await store.with_rows(statements().by_name, std::move(p), [](const auto& r) {
        return r.size() == 0 ? std::optional<std::string>() : db::get<std::string>(r, 0, "id");
    });
}

Task<std::vector<FolderRow>> rows::list_folders_on(const db::Store& store, const Caller& caller,
                                                   const std::optional<std::string>& workspace_id) {
    // A blank workspace is treated like an absent one and lists each folder the caller can see.
    // Only the filtered statement gets the fifth value.
    std::string workspace(workspace_id ? util::trim_white_space(*workspace_id) : std::string_view{});
    SqlParams p = co_await workspace_access::condition_params(caller);
    if (workspace.empty()) co_return co_await store.fetch_all<FolderRow>(statements().list, std::move(p));
    p.emplace_back(std::move(workspace));
    co_return co_await store.fetch_all<FolderRow>(statements().by_workspace, std::move(p));
}

// ---- Folder operations.

Task<std::vector<FolderRow>> list_folders(const db::AppState& state, const Caller& caller, std::string_view,
                                          std::optional<std::string> workspace_id) {
    db::Store store = co_await db::Store::from(state);
    co_return co_await rows::list_folders_on(store, caller, workspace_id);
}

// Checks come first, then the owner rows, then the write, and last a read of the saved row, which
// is what the event and the caller get. The cloud store ends there; the local store also clears
// the tombstone, queues the cloud copy and writes a log entry.
Task<FolderRow> create_folder(const db::AppState& state, const Caller& caller, models::CreateFolderNameDto dto) {
    db::Store store = co_await db::Store::from(state);
    const bool cloud_store = store.is_cloud();
    FolderRow folder;
    // For a cloud folder without a client id this stays empty until insert_new_cloud_folder finds
    // a free one.
    folder.id = dto.id ? *dto.id : cloud_store ? std::string() : util::new_prefixed_id("folder_");
    // Every refusal comes before the first write.
    if (dto.id && co_await tab_visibility::probe_folder(store, caller, *dto.id) == Probe::hidden)
        throw AppError::forbidden(std::string(rows::kCannotUseFolder));
    if (dto.parent_id) {
        ParentRule rule = cloud_store ? kCloudCreateRule : kLocalRule;
        // Stands before ensure_owner_rows because it can refuse the request.
        folder.parent_id = co_await resolve_parent(store, caller, *dto.parent_id, folder.id, rule);
    }
    OwnerRows owner = co_await ensure_owner_rows(state, store, caller, dto.workspace_id, dto.app_env_id);
    folder.user_id = owner.owner_id;
    folder.app_env_id = owner.environment_id;
    folder.name = dto.name;
    // The resolved parent decides the style, not the requested one: a parent given as "null" leads
    // to a collection's colour and icons.
    auto [color, icons] = create_style(dto, folder.parent_id.has_value());
    folder.color_code = std::move(color);
    folder.icons = std::move(icons);
    folder.workspace_id = owner.workspace_id;

    if (cloud_store) {
        if (dto.id) {
            SqlParams p = folder_params(folder);
            co_await store.cloud()->query(std::string(kPgUpsertFolder), std::move(p));
        } else {
            folder.id = co_await insert_new_cloud_folder(*store.cloud(), folder);
        }
        // The upsert keeps the owner and environment of a folder that already had the id, so the
        // row in memory may differ from the stored one.
        FolderRow saved = co_await read_back(store, caller, folder.id);
        publish_collection_event(state, saved.workspace_id);
        co_return saved;
    }

    // Capturing by reference works because the transaction is awaited below, while folder and
    // owner are still in scope.
    auto write = [&folder, &owner](db::SqliteConnection& c) {
        // The owner's rows go in ahead of the folder that refers to them, and in the same
        // transaction, so a failing folder write takes them back as well.
        rows::write_local_inserts(c, owner);
        auto set = db::params(folder.name, db::optional_text(folder.parent_id), db::optional_text(folder.color_code),
                              db::optional_text(folder.icons), db::optional_text(folder.workspace_id), folder.id);
        // SQLite counts matched rows even when the values do not change, so zero means that no
        // folder has this id.
        if (c.query(kSqliteUpsertFolderFields, set).rows_affected() == 0)
            c.query(kSqliteInsertFolder, folder_params(folder));
    };
    co_await store.local()->transaction(std::move(write));
    FolderRow saved = co_await read_back(store, caller, folder.id);
    auto id_param = db::params(saved.id);
    // A client id may belong to a folder deleted earlier, whose tombstone would still mark it as
    // removed. The folder is already saved by now, so a failure here does not undo the creation.
    co_await rows::execute_ignoring_failure(store, rows::kClearTombstone, std::move(id_param));

    std::optional<db::PgPool> cloud;
    // An absent local_only counts as false. When it is true the pool stays empty, which skips the
    // cloud copy and also hands the log call no pool.
    if (!dto.local_only.value_or(false)) cloud = co_await db::get_cloud_pool(state);
    if (cloud) {
        auto executor = co_await boost::asio::this_coro::executor;
        // Holds its own copies of row and pool, since the task may run after this function has
        // returned.
        db::MirrorTask task = [copy = saved, pool = *cloud]() { return mirror_create_folder(copy, pool); };
        // Pushed, not awaited: unlike a deletion, the answer does not wait for the cloud.
        state.mirror_queue.push(executor, "create_folder", saved.id, std::move(task));
    }
    models::SyncLogRow entry = folder_log_entry(saved, saved.user_id, "CREATE", "Created", saved.id, std::nullopt);
    co_await insert_sync_log(state, cloud, std::move(entry));
    publish_collection_event(state, saved.workspace_id);
    co_return saved;
}

Task<FolderRow> update_folder(const db::AppState& state, const Caller& caller, std::string_view id,
                              models::UpdateFolderNameDto dto) {
    db::Store store = co_await db::Store::from(state);
    auto found = co_await rows::find_folder(store, caller, id);
    if (!found) throw rows::folder_not_found(id);
    FolderRow stored = std::move(*found);
    stored.parent_name.reset();  // the stored state as loaded, without the parent's name

    FolderRow changed = stored;
    if (dto.name) changed.name = *dto.name;
    if (dto.parent_id) {
        ParentRule rule = store.is_cloud() ? kCloudUpdateRule : kLocalRule;
        changed.parent_id = co_await resolve_parent(store, caller, *dto.parent_id, id, rule);
    }
    changed.color_code = updated_color(dto.color_code, stored.color_code);
    changed.icons = updated_icons(dto, stored.icons);

    auto set = db::params(changed.name, db::optional_text(changed.parent_id), db::optional_text(changed.color_code),
                          db::optional_text(changed.icons), std::string(id));
    co_await store.execute(kUpdateFolder, std::move(set));
    FolderRow saved = co_await read_back(store, caller, id);
    if (!store.is_cloud()) {
        std::optional<db::PgPool> cloud = co_await db::get_cloud_pool(state);
        if (cloud) {
            auto executor = co_await boost::asio::this_coro::executor;
            db::MirrorTask task = [copy = saved, pool = *cloud]() { return mirror_update_folder(copy, pool); };
            state.mirror_queue.push(executor, "update_folder", saved.id, std::move(task));
        }
        models::SyncLogRow entry =
            folder_log_entry(saved, stored.user_id, "UPDATE", "Updated", id, rows::pretty(stored));
        co_await insert_sync_log(state, cloud, std::move(entry));
    }
    publish_collection_event(state, saved.workspace_id);
    co_return saved;
}

// ---- The collection tree.

models::CollectionTree build_tree(std::vector<FolderRow> folders, std::vector<models::TabRow> tabs) {
    models::CollectionTree tree;
    tree.folders.reserve(folders.size());
    // Keys point into tree.folders, reserved above so that it never moves.
    std::unordered_map<std::string_view, std::size_t> node_of;
    // Reserves buckets only for speed; the reserve on tree.folders is the one the keys depend on,
    // as short strings keep their text inside the object that would move.
    node_of.reserve(folders.size());
    for (auto& folder : folders) {
        tree.folders.push_back(models::FolderWithTabs{std::move(folder), {}});
        // The key is taken from the element in its final place, after the move, because the loop
        // variable has given up its text. For a repeated id the first node stays in the map.
        node_of.emplace(tree.folders.back().folder.id, tree.folders.size() - 1);
    }
    // Tabs keep their incoming order within each folder and at the root.
    for (auto& tab : tabs) {
        if (!tab.folder_id) {
            tree.root_tabs.push_back(std::move(tab));
        } else if (auto it = node_of.find(*tab.folder_id); it != node_of.end()) {
            tree.folders[it->second].tabs.push_back(std::move(tab));
        }
        // A tab whose folder is not listed is left out.
    }
    return tree;
}

Task<models::CollectionTree> get_collection_tree(const db::AppState& state, const Caller& caller, std::string_view,
                                                 std::optional<std::string> workspace_id) {
    // Both lists come from the same store with the same caller and workspace. The tree is then put
    // together in memory, so a tab in a folder the caller cannot see does not appear.
    db::Store store = co_await db::Store::from(state);
    auto folders = co_await rows::list_folders_on(store, caller, workspace_id);
    auto tabs = co_await rows::list_tabs_on(store, caller, workspace_id);
    co_return build_tree(std::move(folders), std::move(tabs));
}

}  // namespace korvi::service::tab_service
