#include "db/store.hpp"

#include "db/app_state.hpp"

namespace korvi::db {

void throw_no_rows() {
    throw AppError::from_database_error("no rows returned by a query that expected to return at least one row");
}

boost::asio::awaitable<Store> Store::from(const AppState& state) {
    if (auto cloud = co_await get_cloud_pool(state)) co_return Store(std::move(*cloud));
    co_return Store(state.sqlite_pool);
}

boost::asio::awaitable<std::int64_t> Store::execute(const Statement& statement, SqlParams params) const {
    co_return co_await with_rows(statement, std::move(params),
                                 [](const auto& rows) { return rows.rows_affected(); });
}

}  // namespace korvi::db
