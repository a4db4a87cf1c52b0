// The sync log: one row per collection change made in the local store.
#include "service/tab_service.hpp"

#include "service/tab_internal.hpp"
#include "utils/uuid.hpp"

#include <boost/asio/this_coro.hpp>

namespace korvi::service::tab_service {
namespace {

using db::SqlParams;

// ---- Statements. The log lives in the local store; the cloud gets a copy
// when a pool has appeared by the time of the change.

constexpr db::Statement kInsertSyncLog{
    .postgres = "INSERT INTO tbl_sync_logs (id, user_id, user_name, action, entity_type, entity_id, entity_name, "
                "details, previous_state, new_state, created_at) "
                "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, CURRENT_TIMESTAMP) ON CONFLICT (id) DO NOTHING",
    .sqlite = "INSERT INTO tbl_sync_logs (id, user_id, user_name, action, entity_type, entity_id, entity_name, "
              "details, previous_state, new_state, created_at) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, datetime('now'))"};

// Entries are booked to the user the changed row belongs to, so each user's
// list holds the changes of their own rows.
constexpr std::string_view kSqliteListSyncLogs =
    "SELECT id, user_id, user_name, action, entity_type, entity_id, entity_name, details, previous_state, "
    "new_state, datetime(created_at) as created_at FROM tbl_sync_logs WHERE user_id = ? "
    "ORDER BY created_at DESC LIMIT ?";

}  // namespace

void rows::add_sync_log_statements(NamedStatements& out) { out.emplace_back("insert_sync_log", kInsertSyncLog); }

// Makes the id and parameters once, so the local row and its cloud copy share an id and a repeated
// copy meets ON CONFLICT DO NOTHING. The time is not among the ten parameters: each store stamps
// its own, and the two may differ.
rows::SyncLogInsert rows::sync_log_insert(const models::SyncLogRow& entry) {
    std::string id = util::new_prefixed_id("log_");
    SqlParams p = db::params(id, entry.user_id, db::optional_text(entry.user_name), entry.action, entry.entity_type,
                             db::optional_text(entry.entity_id), db::optional_text(entry.entity_name),
                             db::optional_text(entry.details), db::optional_text(entry.previous_state),
                             db::optional_text(entry.new_state));
    return SyncLogInsert{std::move(id), std::move(p)};
}

// Works on the connection it is given, so a caller can log beside its own statements. An AppError
// is dropped, so a failed log entry does not fail the change it describes; other exceptions pass
// through.
void rows::write_sync_log(db::SqliteConnection& c, const SyncLogInsert& row) {
    try {
        c.query(kInsertSyncLog.sqlite, row.params);
    } catch (const AppError&) {
    }
}

// Queues the copy and returns without waiting for the cloud. With no pool nothing is queued.
void rows::copy_sync_log(const db::AppState& state, const std::optional<db::PgPool>& cloud,
                         const boost::asio::any_io_executor& executor, SyncLogInsert row) {
    if (!cloud) return;
    // The task owns its pool and parameters, since it may run after this call has returned and row
    // is gone.
    db::MirrorTask copy = [pool = *cloud, p = row.params]() -> Task<void> {
        co_await pool.query(std::string(kInsertSyncLog.postgres), p);
    };
    state.mirror_queue.push(executor, "sync_log", std::move(row.id), std::move(copy));
}

// Writes the local row first, then queues the cloud copy, even when the local write failed.
Task<void> insert_sync_log(const db::AppState& state, const std::optional<db::PgPool>& cloud,
                           models::SyncLogRow entry) {
    rows::SyncLogInsert row = rows::sync_log_insert(entry);
    // Captures a copy because row is still needed for the cloud afterwards.
    auto write = [row](db::SqliteConnection& c) { rows::write_sync_log(c, row); };
    try {
        // Failures outside the insert itself, such as in getting a connection, end in the catch
        // below.
        co_await state.sqlite_pool.with_connection(std::move(write));
    } catch (const std::exception&) {
    }
    // copy_sync_log is no coroutine and cannot ask for the executor, so it is fetched here.
    auto executor = co_await boost::asio::this_coro::executor;
    rows::copy_sync_log(state, cloud, executor, std::move(row));
}

// Reads the local store only, newest entries first. Unlike the writes, a failing query is not
// swallowed but reaches the caller.
Task<std::vector<models::SyncLogRow>> list_sync_logs(const db::AppState& state, const Caller& caller,
                                                     std::int64_t limit) {
    auto p = db::params(caller.id, limit);
    auto rows = co_await state.sqlite_pool.query(std::string(kSqliteListSyncLogs), std::move(p));
    std::vector<models::SyncLogRow> out;
    out.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) out.push_back(models::SyncLogRow::from_sqlite_row(rows, i));
    co_return out;
}

}  // namespace korvi::service::tab_service
