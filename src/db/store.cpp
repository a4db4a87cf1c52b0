/*
 * Chooses the database for an operation and runs statements on it. Store::from holds whichever
 * pool it got, and execute passes through with_rows, which picks the SQL text by that pool.
 */
#include "db/store.hpp"

#include "db/app_state.hpp"
#include "utils/settings.hpp"
#include "utils/text.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvi::db {

void throw_no_rows() {
    throw AppError::from_database_error("no rows returned by a query that expected to return at least one row");
}

boost::asio::awaitable<std::optional<PgPool>> wait_for_cloud_pool(const AppState& state,
                                                                  std::chrono::nanoseconds deadline) {
    // Asked before the settings are loaded, so a pool already in the slot costs no configuration
    // read.
    if (auto pool = co_await get_cloud_pool(state)) co_return pool;
    auto url = (co_await util::load_config()).postgres_url;
    if (!url || util::is_blank(*url)) co_return std::nullopt;
    auto start = std::chrono::steady_clock::now();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        // Past the deadline the slot is still asked once more, so a pool stored during the last
        // sleep is returned. With 3500 ms and 80 ms polls, a sleep begun near 3440 ms ends near
        // 3520 ms, slightly late.
        if (std::chrono::steady_clock::now() - start >= deadline) co_return co_await get_cloud_pool(state);
        if (auto pool = co_await get_cloud_pool(state)) co_return pool;
        timer.expires_after(kCloudPoolPoll);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

boost::asio::awaitable<Store> Store::from(const AppState& state, std::chrono::nanoseconds cloud_wait) {
    std::optional<PgPool> cloud;
    if (cloud_wait > std::chrono::nanoseconds::zero())
        cloud = co_await wait_for_cloud_pool(state, cloud_wait);
    else
        cloud = co_await get_cloud_pool(state);
    if (cloud) co_return Store(std::move(*cloud));
    co_return Store(state.sqlite_pool);
}

boost::asio::awaitable<std::int64_t> Store::execute(const Statement& statement, SqlParams params) const {
    co_return co_await with_rows(statement, std::move(params),
                                 [](const auto& rows) { return rows.rows_affected(); });
}

boost::asio::awaitable<std::int64_t> execute_ignoring_failure(const Store& store, const Statement& statement,
                                                             SqlParams params) {
    try {
        // Awaited inside the try because the failure surfaces at the co_await; exceptions other
        // than AppError still reach the caller.
        co_return co_await store.execute(statement, std::move(params));
    } catch (const AppError&) {
    }
    co_return 0;
}

}  // namespace korvi::db
