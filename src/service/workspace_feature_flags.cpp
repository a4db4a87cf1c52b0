// Feature flags of a workspace: free keys switched on or off by its managers,
// one row per workspace and key.
#include "service/workspace_service.hpp"

#include "db/store.hpp"
#include "error/app_error.hpp"
#include "service/workspace_internal.hpp"

#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <string_view>
#include <utility>

namespace korvi::service::workspace_service {
namespace {

namespace access = workspace_access;

// ---- Statements: the PostgreSQL and the SQLite form of one step side by side.

// The column is an integer on both engines. Binds: the workspace id.
constexpr db::Statement kListFlags{
    .postgres =
        "SELECT id, workspace_id, feature_key, (is_enabled = 1) as is_enabled, updated_at "
        "FROM tbl_workspace_feature_flags WHERE workspace_id = $1 ORDER BY feature_key ASC",
    .sqlite =
        "SELECT id, workspace_id, feature_key, is_enabled, updated_at FROM tbl_workspace_feature_flags "
        "WHERE workspace_id = ?"};

// The set on SQLite (no upsert in 3.15): the pair's row, else a new one, in
// one transaction. The PostgreSQL form is detail::kPgUpsertFlag.
constexpr std::string_view kSqliteUpdateFlag =
    "UPDATE tbl_workspace_feature_flags SET is_enabled = ?, updated_at = ? WHERE workspace_id = ? AND feature_key = ?";
constexpr std::string_view kSqliteInsertFlag =
    "INSERT INTO tbl_workspace_feature_flags (id, workspace_id, feature_key, is_enabled, updated_at) "
    "VALUES (?, ?, ?, ?, ?)";

// ---- Steps.

using detail::FlagCopy;

// Serves both as the write of record on the local store and as the local copy after a cloud write.
// The update and the insert run in one transaction, so no other writer can add the pair's row
// between them.
Task<void> set_flag_sqlite(const db::SqlitePool& pool, const FlagCopy& f) {
    // The job takes its own copy of f, so its values do not hang on the caller's reference while
    // the transaction runs.
    auto job = [f](db::SqliteConnection& c) {
        const std::int64_t enabled = f.is_enabled ? 1 : 0;
        auto update = db::params(enabled, f.updated_at, f.workspace_id, f.feature_key);
        // SQLite counts a matched row even when its values stay the same, so setting a flag to the
        // state it already has ends here too and never reaches the insert.
        if (c.query(kSqliteUpdateFlag, update).rows_affected() > 0) return;
        // The placeholders are positional: the insert begins with the id and puts enabled fourth,
        // while the update begins with enabled. A change to either statement needs the same change
        // in its list.
        auto insert = db::params(f.id, f.workspace_id, f.feature_key, enabled, f.updated_at);
        c.query(kSqliteInsertFlag, insert);
    };
    co_await pool.transaction(job);
}

}  // namespace

const db::Statement& feature_flag_list_statement() { return kListFlags; }

// Returns true once the request's own store holds the flag; a failure there is thrown. The copy in
// the other store never changes the answer.
Task<bool> set_feature_flag(const db::AppState& state, const Caller& caller, const models::SetFeatureFlagDto& dto) {
    // The id joins the two parts with an underscore, so different pairs can share one: workspace
    // a_b with key c and workspace a with key b_c both give a_b_c. Lookups therefore use the pair,
    // not the id.
    FlagCopy flag{.id = dto.workspace_id + "_" + dto.feature_key,
                  .workspace_id = dto.workspace_id,
                  .feature_key = dto.feature_key,
                  .is_enabled = dto.is_enabled,
                  .updated_at = detail::now_millis()};
    db::Store store = co_await db::Store::from(state);
    access::Access level = co_await access::access_of(store, caller, flag.workspace_id);
    // This throws before anything is written. A caller below manager who can still read the
    // workspace gets the 403, one with no access the 404.
    access::require(level, access::Need::manage, detail::workspace_not_found(flag.workspace_id));

    if (store.is_cloud()) {
        co_await detail::after_queued_copies(state);
        auto p = db::params(flag.id, flag.workspace_id, flag.feature_key, std::int64_t{flag.is_enabled ? 1 : 0},
                            flag.updated_at);
        co_await store.execute(detail::kPgUpsertFlag, std::move(p));
        try {
            // The cloud row already stands, so a failing local copy is dropped. It carries the
            // same id and time as the cloud row.
            co_await set_flag_sqlite(state.sqlite_pool, flag);
        } catch (const AppError&) {
        }
        co_return true;
    }
    co_await set_flag_sqlite(*store.local(), flag);
    // With a cloud database at hand the flag is also queued for it. The reply does not wait for
    // that copy, and flag is moved away here, so nothing below may read it.
    if (auto pool = co_await db::get_cloud_pool(state)) {
        auto executor = co_await boost::asio::this_coro::executor;
        detail::queue_feature_flag_copy(state, executor, std::move(*pool), std::move(flag));
    }
    co_return true;
}

Task<std::vector<models::FeatureFlagRow>> list_feature_flags(const db::AppState& state, const Caller& caller,
                                                             const std::string& workspace_id) {
    db::Store store = co_await db::Store::from(state);
    access::Access level = co_await access::access_of(store, caller, workspace_id);
    access::require(level, access::Need::member, detail::workspace_not_found(workspace_id));
    auto p = db::params(workspace_id);
    co_return co_await store.fetch_all<models::FeatureFlagRow>(kListFlags, std::move(p));
}

}  // namespace korvi::service::workspace_service
