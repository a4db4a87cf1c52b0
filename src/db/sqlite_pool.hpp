#pragma once

#include "db/offload.hpp"
#include "db/sql_param.hpp"
#include "error/app_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace korvi::db {

struct SqliteBlob {
    std::string bytes;
    bool operator==(const SqliteBlob&) const = default;
};
using SqliteValue = std::variant<std::monostate, std::int64_t, double, std::string, SqliteBlob>;

// A fully read result: every row is copied out before the statement is reset,
// so the rows outlive the connection they came from.
class SqliteRows {
public:
    const std::vector<std::string>& columns() const { return columns_; }
    // Declared column types ("INTEGER", "TEXT", "" for expressions).
    const std::vector<std::string>& column_decltypes() const { return decltypes_; }
    std::optional<std::size_t> column_index(std::string_view name) const;
    std::size_t size() const { return columns_.empty() ? 0 : values_.size() / columns_.size(); }
    bool empty() const { return size() == 0; }
    const SqliteValue& at(std::size_t row, std::size_t col) const { return values_.at(row * columns_.size() + col); }
    std::int64_t rows_affected() const { return rows_affected_; }
    std::int64_t last_insert_rowid() const { return last_insert_rowid_; }

private:
    friend class SqliteConnection;
    std::vector<std::string> columns_;
    std::vector<std::string> decltypes_;
    std::vector<SqliteValue> values_;  // row-major
    std::int64_t rows_affected_ = 0;
    std::int64_t last_insert_rowid_ = 0;
};

// The text that AppError::from_database_error carries for an engine failure:
// "error returned from database: (code: N) <sqlite message>".
std::string sqlite_error_text(sqlite3* db);

// One open database handle. Used by one thread at a time: inside
// SqlitePool::with_connection, on a pool worker.
class SqliteConnection {
public:
    explicit SqliteConnection(sqlite3* db);
    ~SqliteConnection();
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    // Runs every statement of sql; parameters are bound in order across them.
    // Rows come from the statements that return columns. Throws AppError.
    SqliteRows query(std::string_view sql, const SqlParams& params = {});
    // The same, calling before_write() ahead of the first statement that may write.
    SqliteRows query(std::string_view sql, const SqlParams& params, const std::function<void()>& before_write);
    // Runs a whole script without parameters. Throws AppError.
    void execute_batch(std::string_view sql);
    sqlite3* handle() { return db_; }

    std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }

private:
    struct Cached {
        sqlite3_stmt* stmt;
        std::uint64_t last_used;
    };
    // Single statements are prepared once per connection and reused.
    sqlite3_stmt* cached_statement(std::string_view sql);
    void remember_statement(std::string_view sql, sqlite3_stmt* stmt);

    sqlite3* db_;
    std::chrono::steady_clock::time_point opened_at_;
    std::unordered_map<std::string, Cached> statements_;
    std::uint64_t uses_ = 0;
};

// How every connection of a pool is opened.
struct SqlitePoolOptions {
    std::string filename;          // a path, or a "file:" URI for a shared in-memory database
    int open_flags = 0;            // SQLITE_OPEN_* (SQLITE_OPEN_URI is added for URIs)
    bool in_memory = false;        // one connection is held for the pool's whole life
    std::optional<std::string> key;  // SQLCipher passphrase, given before any statement
    bool foreign_keys = true;
    std::uint32_t max_connections = 10;
    std::chrono::milliseconds acquire_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(600)};
    std::chrono::milliseconds max_lifetime{std::chrono::seconds(1800)};
};

// Reads "sqlite::memory:", "sqlite://PATH?mode=rwc", "sqlite:PATH" and the
// driver parameters mode, cache and immutable. Throws AppError (DatabaseError
// "error with configuration: ...") for a URL it cannot use.
SqlitePoolOptions sqlite_options_from_url(std::string_view url);

class SqlitePool {
public:
    struct State;
    // Holds a connection and the pool's access lock until it is destroyed.
    class Lease {
    public:
        enum class Mode { shared, exclusive };
        Lease(State& state, Mode mode);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        SqliteConnection& connection() { return *connection_; }
        // A shared lease becomes exclusive (used when a statement turns out to write).
        void make_exclusive();

    private:
        void unlock();

        State& state_;
        std::unique_ptr<SqliteConnection> connection_;
        Mode mode_;
        bool locked_ = false;
    };

    SqlitePool() = default;
    explicit SqlitePool(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Runs on the pool's own worker threads, never on the network threads;
    // resumes on the caller's executor. Throws AppError.
    boost::asio::awaitable<SqliteRows> query(std::string sql, SqlParams params) const;
    boost::asio::awaitable<void> execute_batch(std::string sql) const;

    // f(SqliteConnection&) on a worker thread holding one connection and the
    // write lock for the whole call. Exceptions propagate to the caller.
    // With g++ 12, pass a named lambda when its captures own memory: a lambda
    // temporary inside a co_await expression is destroyed twice (a double free).
    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F, SqliteConnection&>> with_connection(F f) const;

    // with_connection inside BEGIN IMMEDIATE ... COMMIT; any exception rolls back.
    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F, SqliteConnection&>> transaction(F f) const;

    explicit operator bool() const { return static_cast<bool>(state_); }
    const SqlitePoolOptions& options() const;

private:
    static boost::asio::thread_pool& workers(State& state);
    std::shared_ptr<State> state_;
};

// Opens one connection as every connection of a pool is opened.
std::unique_ptr<SqliteConnection> open_sqlite_connection(const SqlitePoolOptions& options);

// Opens a pool and its first connection (key given, foreign keys on, key
// checked by reading the schema). Throws AppError with the engine's text.
boost::asio::awaitable<SqlitePool> open_sqlite_pool(SqlitePoolOptions options);

// Opens the primary database: "sqlite::memory:" or a file URL; with no URL the
// configured or default location. Resolves the key, converts a plaintext file,
// opens the pool (with the keyless retry) and applies the schema.
boost::asio::awaitable<SqlitePool> init_sqlite(std::optional<std::string> url);

template <class F>
boost::asio::awaitable<std::invoke_result_t<F, SqliteConnection&>> SqlitePool::with_connection(F f) const {
    using R = std::invoke_result_t<F, SqliteConnection&>;
    if (!state_) throw AppError::from_database_error("attempted to acquire a connection on a closed pool");
    auto state = state_;  // keeps the pool alive until this call resumes
    State* raw = state.get();
    auto job = [raw, f = std::move(f)]() mutable -> R {
        Lease lease(*raw, Lease::Mode::exclusive);
        return f(lease.connection());
    };
    if constexpr (std::is_void_v<R>) {
        co_await run_blocking(workers(*raw), std::move(job));
    } else {
        co_return co_await run_blocking(workers(*raw), std::move(job));
    }
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F, SqliteConnection&>> SqlitePool::transaction(F f) const {
    using R = std::invoke_result_t<F, SqliteConnection&>;
    auto body = [f = std::move(f)](SqliteConnection& connection) mutable -> R {
        connection.execute_batch("BEGIN IMMEDIATE");
        try {
            if constexpr (std::is_void_v<R>) {
                f(connection);
                connection.execute_batch("COMMIT");
            } else {
                R result = f(connection);
                connection.execute_batch("COMMIT");
                return result;
            }
        } catch (...) {
            try {
                connection.execute_batch("ROLLBACK");
            } catch (...) {
            }
            throw;
        }
    };
    if constexpr (std::is_void_v<R>) {
        co_await with_connection(std::move(body));
    } else {
        co_return co_await with_connection(std::move(body));
    }
}

}  // namespace korvi::db
