#pragma once

#include "db/app_state.hpp"
#include "db/postgres_pool.hpp"
#include "models/dto/history_dto.hpp"
#include "models/rows/history_row.hpp"
#include "utils/task.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

// The history of executed requests, one row per request a client chose to
// keep. Every operation acts for the user id it is given (the router has
// checked that it is the signed-in user's). No log line holds a row: its
// header text carries the user's credentials.
namespace korvi::service::history_service {

// Rows a list returns without a limit of the client's.
inline constexpr std::int64_t kDefaultListLimit = 100;

// Stores the request under a new id and answers the stored row (the response
// body is never kept).
Task<models::HistoryRow> create_history(const db::AppState& state, models::CreateHistoryDto dto);
// The user's newest rows first; the limit is bound as given (SQLite reads a
// negative one as none, PostgreSQL refuses it).
Task<std::vector<models::HistoryRow>> list_history(const db::AppState& state, std::string user_id,
                                                   std::int64_t limit);
// True, also when nothing matched.
Task<bool> clear_history(const db::AppState& state, std::string user_id);
Task<bool> delete_history(const db::AppState& state, std::string id, std::string user_id);

// The cloud copies of local writes, run through the state's mirror queue in
// the order of the writes. A failed copy is dropped.
Task<void> mirror_insert_history(db::PgPool pool, models::HistoryRow row);
Task<void> mirror_clear_history(db::PgPool pool, std::string user_id);
Task<void> mirror_delete_history(db::PgPool pool, std::string id, std::string user_id);

}  // namespace korvi::service::history_service
