/*
 * Records, lists, clears and deletes a user's request history in the store chosen for the call. On
 * the cloud store a write first waits for queued copies and then runs directly. On the local store
 * it is completed in SQLite first; if a cloud pool is available afterwards, a matching copy is
 * pushed to the shared mirror queue, and the mirror functions carry it out. The order of that
 * queue matters, since an insert and a later clear must reach PostgreSQL in the order they
 * happened locally.
 */
#include "service/history_service.hpp"

#include "db/sql_param.hpp"
#include "db/store.hpp"
#include "error/app_error.hpp"
#include "utils/uuid.hpp"

#include <boost/asio/this_coro.hpp>

#include <functional>
#include <optional>
#include <string_view>
#include <utility>

namespace korvi::service::history_service {
namespace {

using db::SqlParams;
using models::HistoryRow;

// ---- Statements

#define KORVI_HISTORY_INSERT                                                                                        \
    "INSERT INTO tbl_request_history (id, user_id, method, url, status, status_text, time_ms, size_kb, headers, " \
    "body_content, response_body) "

// Ten binds fill the first ten columns and response_body is written as NULL. created_at is left
// out of the insert, so the table supplies it. The casts in RETURNING give the time as a 64-bit
// integer and the date as text.
constexpr db::Statement kInsertHistory{
    .postgres = KORVI_HISTORY_INSERT
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, NULL) "
    "RETURNING id, user_id, method, url, status, status_text, time_ms::bigint as time_ms, size_kb, headers, "
    "body_content, response_body, created_at::text as created_at",
    // SQLite has no RETURNING: the row is read back by id in the same transaction.
    .sqlite = KORVI_HISTORY_INSERT "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL)"};

// Lists the same columns under the same names as RETURNING does on PostgreSQL; datetime() gives
// the date as text here.
constexpr std::string_view kSqliteSelectInserted =
    "SELECT id, user_id, method, url, status, status_text, time_ms, size_kb, headers, body_content, response_body, "
    "datetime(created_at) as created_at FROM tbl_request_history WHERE id = ?";

// The copy of a local row keeps its id; the cloud row gets its own created_at.
constexpr std::string_view kPgCopyHistory =
    KORVI_HISTORY_INSERT "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, NULL) ON CONFLICT (id) DO NOTHING";

#undef KORVI_HISTORY_INSERT

// ORDER BY created_at refers to the select's alias in both engines, so rows are sorted by the text
// form, newest first. A change to that format would also affect the order.
constexpr db::Statement kListHistory{
    .postgres = "SELECT id, user_id, method, url, status, status_text, time_ms::bigint as time_ms, size_kb, headers, "
                "body_content, response_body, created_at::text as created_at FROM tbl_request_history "
                "WHERE user_id = $1 ORDER BY created_at DESC LIMIT $2",
    .sqlite = "SELECT id, user_id, method, url, status, status_text, time_ms, size_kb, headers, body_content, "
              "response_body, datetime(created_at) as created_at FROM tbl_request_history "
              "WHERE user_id = ? ORDER BY created_at DESC LIMIT ?"};

constexpr db::Statement kClearHistory{.postgres = "DELETE FROM tbl_request_history WHERE user_id = $1",
                                      .sqlite = "DELETE FROM tbl_request_history WHERE user_id = ?"};

// Both values must match, so an id belonging to another user removes nothing.
constexpr db::Statement kDeleteHistory{.postgres = "DELETE FROM tbl_request_history WHERE id = $1 AND user_id = $2",
                                       .sqlite = "DELETE FROM tbl_request_history WHERE id = ? AND user_id = ?"};

// ---- Helpers

SqlParams insert_params(const HistoryRow& row) {
    // Serves the PostgreSQL insert, the SQLite insert and the cloud copy alike, so its order must
    // fit all three. response_body and created_at have no bind.
    return db::params(row.id, row.user_id, row.method, row.url, db::nullable(row.status),
                      db::nullable(row.status_text), db::nullable(row.time_ms), db::nullable(row.size_kb),
                      db::nullable(row.headers), db::nullable(row.body_content));
}

// The id is made here, before a store is chosen, so the local row and its cloud copy share it.
// Text fields are moved out of the dto, which should not be read afterwards.
HistoryRow row_of(models::CreateHistoryDto& dto) {
    return HistoryRow{.id = util::new_prefixed_id("hist_"),
                      .user_id = std::move(dto.user_id),
                      .method = std::move(dto.method),
                      .url = std::move(dto.url),
                      .status = dto.status,
                      .status_text = std::move(dto.status_text),
                      .time_ms = dto.time_ms,
                      .size_kb = dto.size_kb,
                      .headers = std::move(dto.headers),
                      .body_content = std::move(dto.body_content),
                      .response_body = std::nullopt,
                      .created_at = {}};
}

// A cloud write goes behind the copies still queued: a clear that overtook an
// earlier insert's copy would see that row come back.
Task<void> after_queued_copies(const db::AppState& state) {
    // With an empty queue the write goes ahead without waiting.
    if (state.mirror_queue.size() != 0) co_await state.mirror_queue.drained();
}

// After a local write: when a cloud pool has appeared meanwhile, the copy
// joins the queue behind the copies of earlier writes.
Task<void> queue_copy(const db::AppState& state, std::string kind, std::string row_id,
                      std::function<Task<void>(db::PgPool)> copy) {
    // Without a cloud pool nothing is queued, and the write stays local.
    std::optional<db::PgPool> cloud = co_await db::get_cloud_pool(state);
    if (!cloud) co_return;
    auto executor = co_await boost::asio::this_coro::executor;
    // The task owns the pool and the copy function, because it may run after the request that
    // queued it has finished.
    db::MirrorTask task = [pool = std::move(*cloud), copy = std::move(copy)]() { return copy(pool); };
    state.mirror_queue.push(executor, std::move(kind), std::move(row_id), std::move(task));
}

// A failed copy leaves no trace: the client had its answer from the local store.
Task<void> run_copy(db::PgPool pool, std::string_view sql, SqlParams params) {
    // Only AppError is swallowed; an exception of another type still leaves the coroutine.
    try {
        co_await pool.query(std::string(sql), std::move(params));
    } catch (const AppError&) {
    }
}

}  // namespace

Task<HistoryRow> create_history(const db::AppState& state, models::CreateHistoryDto dto) {
    HistoryRow row = row_of(dto);
    db::Store store = co_await db::Store::from(state);
    if (store.is_cloud()) {
        co_await after_queued_copies(state);
        SqlParams p = insert_params(row);
        co_return co_await store.fetch_one<HistoryRow>(kInsertHistory, std::move(p));
    }

    // Insert and read-back share a transaction, and the returned row carries the created_at that
    // the database filled in. Capturing `row` by reference holds because the transaction is
    // awaited below.
    auto insert_and_read = [&row](db::SqliteConnection& c) {
        c.query(kInsertHistory.sqlite, insert_params(row));
        auto rows = c.query(kSqliteSelectInserted, db::params(row.id));
        if (rows.empty()) db::throw_no_rows();
        return HistoryRow::from_sqlite_row(rows, 0);
    };
    HistoryRow stored = co_await store.local()->transaction(insert_and_read);
    // This lambda is no coroutine: it passes its captures by value to one, whose frame then holds
    // its own copies. The copy therefore does not depend on the lambda living on.
    std::function<Task<void>(db::PgPool)> copy = [stored](db::PgPool pool) {
        return mirror_insert_history(std::move(pool), stored);
    };
    // Reached only once the transaction has succeeded, so a failed local insert queues no copy.
    co_await queue_copy(state, "history", stored.id, std::move(copy));
    co_return stored;
}

Task<std::vector<HistoryRow>> list_history(const db::AppState& state, std::string user_id, std::int64_t limit) {
    db::Store store = co_await db::Store::from(state);
    // The limit goes to the engine as given; 0 yields an empty list.
    auto p = db::params(std::move(user_id), limit);
    co_return co_await store.fetch_all<HistoryRow>(kListHistory, std::move(p));
}

Task<bool> clear_history(const db::AppState& state, std::string user_id) {
    db::Store store = co_await db::Store::from(state);
    // Waits before deleting, so that copies of earlier local inserts are already in the cloud
    // table and are cleared along with the rest.
    if (store.is_cloud()) co_await after_queued_copies(state);
    auto p = db::params(user_id);
    co_await store.execute(kClearHistory, std::move(p));
    // The result is true even if there was nothing to clear; a failure shows as an exception, not
    // as false.
    if (store.is_cloud()) co_return true;
    std::function<Task<void>(db::PgPool)> copy = [user_id](db::PgPool pool) {
        return mirror_clear_history(std::move(pool), user_id);
    };
    co_await queue_copy(state, "history_clear", user_id, std::move(copy));
    co_return true;
}

Task<bool> delete_history(const db::AppState& state, std::string id, std::string user_id) {
    db::Store store = co_await db::Store::from(state);
    if (store.is_cloud()) co_await after_queued_copies(state);
    auto p = db::params(id, user_id);
    // The row count is not looked at, so an unknown id also ends in true.
    co_await store.execute(kDeleteHistory, std::move(p));
    if (store.is_cloud()) co_return true;
    std::function<Task<void>(db::PgPool)> copy = [id, user_id](db::PgPool pool) {
        return mirror_delete_history(std::move(pool), id, user_id);
    };
    co_await queue_copy(state, "history_delete", id, std::move(copy));
    co_return true;
}

Task<void> mirror_insert_history(db::PgPool pool, HistoryRow row) {
    // Binds the stored row's id; if the cloud table already has it, the insert does nothing, so a
    // repeated copy makes no second row.
    SqlParams p = insert_params(row);
    co_await run_copy(std::move(pool), kPgCopyHistory, std::move(p));
}

Task<void> mirror_clear_history(db::PgPool pool, std::string user_id) {
    SqlParams p = db::params(std::move(user_id));
    co_await run_copy(std::move(pool), kClearHistory.postgres, std::move(p));
}

Task<void> mirror_delete_history(db::PgPool pool, std::string id, std::string user_id) {
    // Id first, then user, as kDeleteHistory expects; both are text, so swapped values would match
    // no row without raising an error.
    SqlParams p = db::params(std::move(id), std::move(user_id));
    co_await run_copy(std::move(pool), kDeleteHistory.postgres, std::move(p));
}

}  // namespace korvi::service::history_service
