#pragma once

#include "db/postgres_pool.hpp"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace korvi::db {

// co_await f(lease) between BEGIN and COMMIT on one leased connection,
// where f returns an awaitable. Any exception rolls back and is rethrown; a
// connection whose ROLLBACK fails is left inside the transaction, so its lease
// closes it instead of giving it back. With g++ 12, pass f as a named variable.
template <class F>
auto postgres_transaction(const PgPool& pool, F f)
    -> boost::asio::awaitable<typename std::invoke_result_t<F&, PgLease&>::value_type> {
    using R = typename std::invoke_result_t<F&, PgLease&>::value_type;
    PgLease lease = co_await pool.acquire();
    co_await lease.query("BEGIN");
    std::exception_ptr failure;
    try {
        if constexpr (std::is_void_v<R>) {
            co_await f(lease);
            co_await lease.query("COMMIT");
            co_return;
        } else {
            R result = co_await f(lease);
            co_await lease.query("COMMIT");
            co_return result;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        co_await lease.query("ROLLBACK");
    } catch (...) {
    }
    std::rethrow_exception(failure);
}

}  // namespace korvi::db
