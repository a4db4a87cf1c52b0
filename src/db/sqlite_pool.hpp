#pragma once

#include "db/sql_param.hpp"
#include "error/app_error.hpp"
#include "utils/offload.hpp"

#include <boost/asio/awaitable.hpp>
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

// Column names and declared types of a statement, kept with the cached
// statement and shared by every result it gives.
struct SqliteColumns {
    std::vector<std::string> names;
    std::vector<std::string> decltypes;  // "INTEGER", "TEXT", "" for expressions
};

// A fully read result: every row is copied out before the statement is reset,
// so the rows outlive the connection they came from.
class SqliteRows {
public:
    const std::vector<std::string>& columns() const;
    // Declared column types ("INTEGER", "TEXT", "" for expressions).
    const std::vector<std::string>& column_decltypes() const;
    std::optional<std::size_t> column_index(std::string_view name) const;
    std::size_t size() const { return width_ == 0 ? 0 : values_.size() / width_; }
    bool empty() const { return size() == 0; }
    const SqliteValue& at(std::size_t row, std::size_t col) const { return values_.at(row * width_ + col); }
    std::int64_t rows_affected() const { return rows_affected_; }
    std::int64_t last_insert_rowid() const { return last_insert_rowid_; }

private:
    friend class SqliteConnection;
    std::shared_ptr<const SqliteColumns> columns_;
    std::size_t width_ = 0;
    std::vector<SqliteValue> values_;  // row-major
    std::int64_t rows_affected_ = 0;
    std::int64_t last_insert_rowid_ = 0;
};

// The text that AppError::from_database_error carries for an engine failure:
// "error returned from database: (code: N) <sqlite message>".
std::string sqlite_error_text(sqlite3* db);

// One open database handle, used by one thread at a time: the thread it
// belongs to (in-memory pools) or a pool worker (file pools).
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

    // For the in-memory pools, which run statements on the network threads:
    // what a single statement needs, and running it.
    struct Cached {
        sqlite3_stmt* stmt;
        std::uint64_t last_used;
        bool readonly;
        // Read after the first step (a schema change re-prepares there); the
        // name pointer tells a re-prepared statement from the one they came from.
        std::shared_ptr<const SqliteColumns> columns;
        const char* first_name = nullptr;
    };
    // The cached statement of a text holding exactly one statement (prepared
    // on first use), nullptr for any other text. Throws AppError.
    Cached* single_statement(std::string_view sql);
    // Runs it. Throws AppError.
    SqliteRows run(Cached& statement, const SqlParams& params);

private:
    Cached* cached_statement(std::string_view sql);
    Cached* remember_statement(std::string_view sql, sqlite3_stmt* stmt);
    // Steps stmt to its end into rows.
    void step_all(sqlite3_stmt* stmt, Cached* cached, SqliteRows& rows);

    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    sqlite3* db_;
    std::chrono::steady_clock::time_point opened_at_;
    std::unordered_map<std::string, Cached, TextHash, std::equal_to<>> statements_;
    std::uint64_t uses_ = 0;
};

// How every connection of a pool is opened.
struct SqlitePoolOptions {
    std::string filename;          // a path ("file:" URIs too); for the in-memory store, chosen when it opens
    int open_flags = 0;            // SQLITE_OPEN_* (SQLITE_OPEN_URI is added for URIs)
    bool in_memory = false;        // the in-memory store: statements run inline, one connection per thread
    std::optional<std::string> key;  // SQLCipher passphrase, given before any statement
    bool foreign_keys = true;
    // File databases: connections and worker threads, and how long one lives.
    std::uint32_t max_connections = 10;
    // In memory: the connections opened at the start, one for each thread that
    // will use the store (0: one per CPU of the process, plus the blocking
    // workers' and a spare); threads beyond them share the last one.
    std::uint32_t memory_connections = 0;
    // In memory, for tests: the most pages the store may hold, as a full
    // memory file system would stop it.
    std::optional<std::uint32_t> max_pages;
    // Waiting for the write turn or a connection.
    std::chrono::milliseconds acquire_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(600)};
    std::chrono::milliseconds max_lifetime{std::chrono::seconds(1800)};
};

// Reads "sqlite::memory:", "sqlite://PATH?mode=rwc", "sqlite:PATH" and the
// driver parameters mode, cache and immutable. Throws AppError (DatabaseError
// "error with configuration: ...") for a URL it cannot use.
SqlitePoolOptions sqlite_options_from_url(std::string_view url);

// Where an in-memory store lives: the file system it is on and its room
// there when it opened. Its folder and files are already unlinked.
struct MemoryStorePlace {
    std::string parent;       // the folder its private folder was made in
    bool memory_file_system;  // tmpfs
    std::uint64_t free_bytes;
};

// In memory (the server's store): one private WAL-mode database file on a
// memory file system, unlinked once every connection is open. Each thread
// that uses the pool has a connection of its own and runs statements inline,
// since they never wait on a disk; readers see the last committed snapshot
// and never wait, writers take turns in arrival order (a waiting writer is a
// suspended coroutine). A file database runs on the pool's own worker
// threads, never on the network threads.
class SqlitePool {
public:
    struct State;

    SqlitePool() = default;
    explicit SqlitePool(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Resumes on the caller's executor. `sql` must stay valid until the call
    // ends (it is not copied unless the work leaves the calling thread).
    // Throws AppError.
    boost::asio::awaitable<SqliteRows> query(std::string_view sql, SqlParams params) const;
    boost::asio::awaitable<void> execute_batch(std::string sql) const;

    // f(SqliteConnection&) holding one connection and the write turn for the
    // whole call: inline for a memory database, on a worker thread for a
    // file. Exceptions propagate to the caller.
    // With g++ 12, pass a named lambda when its captures own memory: a lambda
    // temporary inside a co_await expression is destroyed twice (a double free).
    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F, SqliteConnection&>> with_connection(F f) const;

    // with_connection inside BEGIN IMMEDIATE ... COMMIT; any exception rolls back.
    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F, SqliteConnection&>> transaction(F f) const;

    explicit operator bool() const { return static_cast<bool>(state_); }
    const SqlitePoolOptions& options() const;
    // The in-memory store's place; nothing for a file database.
    std::optional<MemoryStorePlace> memory_store() const;

private:
    boost::asio::awaitable<void> exclusive(const std::function<void(SqliteConnection&)>& body) const;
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
    if constexpr (std::is_void_v<R>) {
        const std::function<void(SqliteConnection&)> body = [&f](SqliteConnection& c) { f(c); };
        co_await exclusive(body);
    } else {
        std::optional<R> result;
        const std::function<void(SqliteConnection&)> body = [&f, &result](SqliteConnection& c) { result.emplace(f(c)); };
        co_await exclusive(body);
        co_return std::move(*result);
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
