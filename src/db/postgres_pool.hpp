#pragma once

#include "db/sql_param.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;
struct pg_result;

namespace korvi::db {

namespace detail {
struct PgPoolCore;
struct PgSlot;
}

// The result of one statement, in text format. Copies share the PGresult.
class PgRows {
public:
    PgRows() = default;
    explicit PgRows(pg_result* result);  // takes ownership

    const std::vector<std::string>& columns() const { return columns_; }
    std::optional<std::size_t> column_index(std::string_view name) const;
    std::size_t size() const;
    bool is_null(std::size_t row, std::size_t col) const;
    std::string_view text(std::size_t row, std::size_t col) const;
    // PQftype: 16 bool, 20 int8, 23 int4, 21 int2, 25 text, 1043 varchar,
    // 700/701 floats, 1700 numeric, 114/3802 json(b), 1114/1184 timestamps
    unsigned type_oid(std::size_t col) const;
    std::int64_t rows_affected() const;

private:
    std::shared_ptr<pg_result> result_;
    std::vector<std::string> columns_;
};

// A connection taken from the pool for one task alone (a transaction, or a
// statement that changes the session); it goes back when the lease dies (or
// is closed instead, when it was left broken, busy or inside a transaction).
// A connection that broke while it sat idle is never seen here: the first
// statement carries the pool's test with it and, when the test fails, runs on
// a freshly opened connection instead.
class PgLease {
public:
    PgLease();
    PgLease(std::shared_ptr<detail::PgPoolCore> pool, std::shared_ptr<detail::PgSlot> slot,
            std::chrono::steady_clock::time_point deadline);
    PgLease(PgLease&&) noexcept;
    PgLease& operator=(PgLease&& other) noexcept;
    ~PgLease();

    // Non-blocking: waits for the socket on the caller's executor, never
    // blocks the thread. Throws AppError(DatabaseError).
    boost::asio::awaitable<PgRows> query(std::string_view sql, const SqlParams& params = {});
    // The simple-query path: no parameters, several statements allowed.
    boost::asio::awaitable<PgRows> execute_simple(std::string_view sql);

    explicit operator bool() const;

private:
    boost::asio::awaitable<void> reconnect();
    void give_back() noexcept;

    std::shared_ptr<detail::PgPoolCore> pool_;
    std::shared_ptr<detail::PgSlot> slot_;
    std::chrono::steady_clock::time_point deadline_;
};

inline constexpr std::chrono::milliseconds kDefaultStatementTimeout{10'000};

struct PgPoolSettings {
    std::uint32_t max_connections = 5;
    std::uint32_t min_connections = 1;
    std::chrono::milliseconds acquire_timeout{8000};
    std::chrono::milliseconds idle_timeout{60'000};
    std::chrono::milliseconds max_lifetime{1'800'000};
    std::chrono::milliseconds slow_acquire{2000};
    // Longest wait for the server's answer to one statement; past it the
    // connection is closed and the statement fails.
    std::chrono::milliseconds statement_timeout{kDefaultStatementTimeout};
    // Statements in flight at once on one shared connection; past it (on
    // every connection) a statement waits for room in arrival order, within
    // the acquire timeout.
    std::uint32_t pipeline_depth = 32;
    // For URLs that come from a client: libpq must not fill in what the URL
    // leaves out from the server account's own files (the password file, the
    // default client certificate and key, Kerberos tickets for GSS encryption).
    bool ignore_local_credentials = false;
};

// Cheap-to-copy handle; copies share one pool, which closes with the last one.
class PgPool {
public:
    PgPool() = default;
    explicit PgPool(std::shared_ptr<detail::PgPoolCore> core) : core_(std::move(core)) {}

    // A statement that runs alone, as its own implicit transaction: it goes
    // onto a shared connection's pipeline beside other tasks' statements, and
    // its answer comes back on the caller's loop. One that opens a
    // transaction or sets session state (BEGIN, SET, LISTEN ...) runs on a
    // lease instead; so must any other work that needs the connection to
    // itself, such as session-level advisory locks: acquire() for it.
    boost::asio::awaitable<PgRows> query(std::string sql, SqlParams params = {}) const;
    // A connection for the caller alone. Waits (first come, first served) at
    // most the acquire timeout, also for a shared connection to finish the
    // statements in flight on it; the connection is tested with its first
    // statement. For transactions.
    boost::asio::awaitable<PgLease> acquire() const;
    // A raw statement on the simple-query path (no parameters), on a lease.
    boost::asio::awaitable<PgRows> execute_simple(std::string sql) const;

    std::size_t open_connections() const;
    std::size_t idle_connections() const;
    const PgPoolSettings& settings() const;

    bool same_pool(const PgPool& other) const { return core_ == other.core_; }
    explicit operator bool() const { return core_ != nullptr; }

private:
    std::shared_ptr<detail::PgPoolCore> core_;
};

// Checks the URL's form (postgres:// or postgresql://, parsable by libpq)
// without any network traffic. Throws AppError "error with configuration: ...".
void check_postgres_url(std::string_view url);

// The same for a URL a client hands over, then what it may set: host, port,
// dbname, user, password, sslmode, connect_timeout and application_name, with
// TCP hosts only. Its refusals are BadRequest naming the parameter, never its
// value; a URL libpq cannot read keeps the configuration error.
void check_client_postgres_url(std::string_view url);

// The URL with its password (userinfo or password= parameter) masked, for
// messages and logs.
std::string redact_postgres_url(std::string_view url);

// Opens a pool with the given settings and one connection in it; no schema
// step. Throws AppError(DatabaseError).
boost::asio::awaitable<PgPool> open_postgres_pool(std::string_view url, PgPoolSettings settings);

// The pool of the cloud database: settings from the configuration, one
// connection opened and tested, the cloud schema brought up to date.
// Throws AppError(DatabaseError).
boost::asio::awaitable<PgPool> connect_postgres(std::string_view url);
boost::asio::awaitable<PgPool> connect_postgres(std::string_view url, bool ignore_local_credentials);

}  // namespace korvi::db
