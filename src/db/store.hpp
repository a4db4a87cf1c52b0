#pragma once

#include "db/postgres_pool.hpp"
#include "db/row_reader.hpp"
#include "db/sql_param.hpp"
#include "db/sqlite_pool.hpp"
#include "error/app_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace korvi::db {

struct AppState;

// The two forms of one operation's statement, written side by side as a named
// constant in the service: numbered placeholders and TRUE/FALSE for
// PostgreSQL, "?" and 1/0 for SQLite.
struct Statement {
    std::string_view postgres;
    std::string_view sqlite;
};

// A row type with a reader for each engine.
template <class Row>
concept ReadableRow = requires(const PgRows& pg, const SqliteRows& lite, std::size_t i) {
    { Row::from_pg_row(pg, i) } -> std::same_as<Row>;
    { Row::from_sqlite_row(lite, i) } -> std::same_as<Row>;
};

// One row of a result through the row type's reader for that engine.
template <class Row, ResultRows Rows>
Row read_row(const Rows& rows, std::size_t i) {
    if constexpr (std::is_same_v<Rows, PgRows>) {
        return Row::from_pg_row(rows, i);
    } else {
        return Row::from_sqlite_row(rows, i);
    }
}

// Every row of a result; the first row that fails fails the whole call.
template <class Row, ResultRows Rows>
std::vector<Row> read_rows(const Rows& rows) {
    std::vector<Row> out;
    out.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) out.push_back(read_row<Row>(rows, i));
    return out;
}

// "no rows returned by a query that expected to return at least one row"
[[noreturn]] void throw_no_rows();

// The wait of the sign-in family for a cloud pool that may still be connecting.
inline constexpr std::chrono::nanoseconds kCloudPoolWait = std::chrono::milliseconds(3500);
inline constexpr std::chrono::milliseconds kCloudPoolPoll{80};

// The cloud pool as soon as the slot holds one: at once when it does; none at
// once without a configured PostgreSQL URL; else none once `deadline` passed.
boost::asio::awaitable<std::optional<PgPool>> wait_for_cloud_pool(const AppState& state,
                                                                  std::chrono::nanoseconds deadline);

// The database one operation runs on: the cloud pool when the state holds one,
// else the primary SQLite pool. Obtained anew per operation, so a cloud pool
// stored later is used by every operation that starts after it.
class Store {
public:
    explicit Store(PgPool cloud) : pool_(std::move(cloud)) {}
    explicit Store(SqlitePool local) : pool_(std::move(local)) {}

    // The one store choice of every service. With a `cloud_wait` (the sign-in
    // family passes kCloudPoolWait), a cloud pool that is configured but still
    // connecting is waited for that long first.
    static boost::asio::awaitable<Store> from(const AppState& state, std::chrono::nanoseconds cloud_wait = {});

    bool is_cloud() const { return std::holds_alternative<PgPool>(pool_); }
    // The pool behind the store, for the operations that need a transaction.
    const PgPool* cloud() const { return std::get_if<PgPool>(&pool_); }
    const SqlitePool* local() const { return std::get_if<SqlitePool>(&pool_); }

    // Runs the engine's form of the statement; returns the rows it changed.
    boost::asio::awaitable<std::int64_t> execute(const Statement& statement, SqlParams params) const;

    template <ReadableRow Row>
    boost::asio::awaitable<std::vector<Row>> fetch_all(const Statement& statement, SqlParams params) const {
        co_return co_await with_rows(statement, std::move(params),
                                     [](const auto& rows) { return read_rows<Row>(rows); });
    }

    // The first row, if any; the rest of the result is not read.
    template <ReadableRow Row>
    boost::asio::awaitable<std::optional<Row>> fetch_optional(const Statement& statement, SqlParams params) const {
        co_return co_await with_rows(statement, std::move(params), [](const auto& rows) -> std::optional<Row> {
            if (rows.size() == 0) return std::nullopt;
            return read_row<Row>(rows, 0);
        });
    }

    // The first row; none fails with the database layer's no-row text.
    template <ReadableRow Row>
    boost::asio::awaitable<Row> fetch_one(const Statement& statement, SqlParams params) const {
        auto row = co_await fetch_optional<Row>(statement, std::move(params));
        if (!row) throw_no_rows();
        co_return std::move(*row);
    }

    // The first column of the first row (a COUNT, an EXISTS, an id) as T, by
    // the column rules of row_reader.hpp; no row fails like fetch_one.
    template <class T>
    boost::asio::awaitable<T> fetch_scalar(const Statement& statement, SqlParams params) const {
        co_return co_await with_rows(statement, std::move(params), [](const auto& rows) -> T {
            if (rows.size() == 0 || rows.columns().empty()) throw_no_rows();
            return get<T>(rows, 0, std::size_t{0});
        });
    }

    // Runs the engine's form of the statement and hands its rows (PgRows or
    // SqliteRows) to f.
    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F&, const SqliteRows&>> with_rows(const Statement& statement,
                                                                                  SqlParams params, F f) const {
        if (auto* pg = cloud()) {
            auto rows = co_await pg->query(std::string(statement.postgres), std::move(params));
            co_return f(rows);
        }
        auto rows = co_await local()->query(statement.sqlite, std::move(params));
        co_return f(rows);
    }

private:
    std::variant<PgPool, SqlitePool> pool_;
};

// Runs a step whose failure the operation does not report (a clean-up, a
// copy): an AppError of the statement is dropped. Returns the rows changed,
// 0 when it failed.
boost::asio::awaitable<std::int64_t> execute_ignoring_failure(const Store& store, const Statement& statement,
                                                     SqlParams params);

}  // namespace korvi::db
