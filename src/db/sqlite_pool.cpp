#include "db/sqlite_pool.hpp"

#include "db/sqlite_log.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unistd.h>

namespace korvi::db {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kStatementCacheSize = 100;

// A cached statement is reset for its next use; any other one is finalized.
struct StatementGuard {
    sqlite3_stmt* stmt = nullptr;
    bool cached = false;
    ~StatementGuard() {
        if (cached) {
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
        } else {
            sqlite3_finalize(stmt);
        }
    }
};

bool only_blanks(const char* begin, const char* end) {
    for (const char* p = begin; p < end; ++p) {
        if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';') return false;
    }
    return true;
}

void bind_param(sqlite3* db, sqlite3_stmt* stmt, int index, const SqlParam& param) {
    int rc = std::visit(
        [&](const auto& v) -> int {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return sqlite3_bind_null(stmt, index);
            } else if constexpr (std::is_same_v<T, bool>) {
                return sqlite3_bind_int64(stmt, index, v ? 1 : 0);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return sqlite3_bind_int64(stmt, index, v);
            } else if constexpr (std::is_same_v<T, double>) {
                return sqlite3_bind_double(stmt, index, v);
            } else {
                return sqlite3_bind_text64(stmt, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            }
        },
        param);
    if (rc != SQLITE_OK) throw AppError::from_database_error(sqlite_error_text(db));
}

SqliteValue read_value(sqlite3_stmt* stmt, int col) {
    switch (sqlite3_column_type(stmt, col)) {
        case SQLITE_INTEGER: return std::int64_t{sqlite3_column_int64(stmt, col)};
        case SQLITE_FLOAT: return sqlite3_column_double(stmt, col);
        case SQLITE_TEXT: {
            auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
            return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
        }
        case SQLITE_BLOB: {
            auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, col));
            auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, col));
            return SqliteBlob{data ? std::string(data, size) : std::string()};
        }
        default: return std::monostate{};
    }
}

}  // namespace

std::string sqlite_error_text(sqlite3* db) {
    if (!db) return "error returned from database: (code: 7) out of memory";
    return "error returned from database: (code: " + std::to_string(sqlite3_extended_errcode(db)) + ") " +
           sqlite3_errmsg(db);
}

std::optional<std::size_t> SqliteRows::column_index(std::string_view name) const {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (columns_[i] == name) return i;
    }
    return std::nullopt;
}

SqliteConnection::SqliteConnection(sqlite3* db) : db_(db), opened_at_(Clock::now()) {}

SqliteConnection::~SqliteConnection() {
    for (auto& [sql, entry] : statements_) sqlite3_finalize(entry.stmt);
    if (db_) sqlite3_close_v2(db_);
}

sqlite3_stmt* SqliteConnection::cached_statement(std::string_view sql) {
    auto found = statements_.find(std::string(sql));
    if (found == statements_.end()) return nullptr;
    found->second.last_used = ++uses_;
    return found->second.stmt;
}

void SqliteConnection::remember_statement(std::string_view sql, sqlite3_stmt* stmt) {
    if (statements_.size() >= kStatementCacheSize) {
        auto oldest = std::min_element(statements_.begin(), statements_.end(), [](const auto& a, const auto& b) {
            return a.second.last_used < b.second.last_used;
        });
        sqlite3_finalize(oldest->second.stmt);
        statements_.erase(oldest);
    }
    statements_.emplace(std::string(sql), Cached{stmt, ++uses_});
}

void SqliteConnection::execute_batch(std::string_view sql) {
    std::string text(sql);
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw AppError::from_database_error(sqlite_error_text(db_));
    }
}

SqliteRows SqliteConnection::query(std::string_view sql, const SqlParams& params) {
    static const std::function<void()> nothing = [] {};
    return query(sql, params, nothing);
}

SqliteRows SqliteConnection::query(std::string_view sql, const SqlParams& params,
                                   const std::function<void()>& before_write) {
    SqliteRows rows;
    std::size_t next_param = 0;
    bool may_write = false;
    const char* rest = sql.data();
    const char* end = sql.data() + sql.size();
    while (rest < end) {
        StatementGuard guard;
        const bool whole = rest == sql.data();
        if (whole && (guard.stmt = cached_statement(sql))) {
            guard.cached = true;
            rest = end;
        } else {
            const char* tail = nullptr;
            if (sqlite3_prepare_v2(db_, rest, static_cast<int>(end - rest), &guard.stmt, &tail) != SQLITE_OK) {
                throw AppError::from_database_error(sqlite_error_text(db_));
            }
            rest = tail ? tail : end;
            if (guard.stmt && whole && only_blanks(rest, end)) {
                remember_statement(sql, guard.stmt);
                guard.cached = true;
            }
        }
        sqlite3_stmt* stmt = guard.stmt;
        if (!stmt) continue;  // blank or comment only

        const bool readonly = sqlite3_stmt_readonly(stmt) != 0;
        if (!readonly && !may_write) {
            before_write();
            may_write = true;
        }

        const int wanted = sqlite3_bind_parameter_count(stmt);
        if (next_param + static_cast<std::size_t>(wanted) > params.size()) {
            throw AppError::from_database_error(
                "error occurred while encoding a value: the statement expects " +
                std::to_string(next_param + wanted) + " parameters, " + std::to_string(params.size()) +
                " were given");
        }
        for (int i = 1; i <= wanted; ++i) bind_param(db_, stmt, i, params[next_param++]);

        const int ncols = sqlite3_column_count(stmt);
        const bool collect = ncols > 0 && (rows.columns_.empty() || rows.columns_.size() == std::size_t(ncols));
        if (collect && rows.columns_.empty()) {
            for (int c = 0; c < ncols; ++c) {
                const char* name = sqlite3_column_name(stmt, c);
                const char* type = sqlite3_column_decltype(stmt, c);
                rows.columns_.emplace_back(name ? name : "");
                rows.decltypes_.emplace_back(type ? type : "");
            }
        }
        for (;;) {
            int rc = sqlite3_step(stmt);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) throw AppError::from_database_error(sqlite_error_text(db_));
            if (!collect) continue;
            for (int c = 0; c < ncols; ++c) rows.values_.push_back(read_value(stmt, c));
        }
        if (!readonly) rows.rows_affected_ += sqlite3_changes(db_);
    }
    if (next_param != params.size()) {
        throw AppError::from_database_error("error occurred while encoding a value: the statement expects " +
                                            std::to_string(next_param) + " parameters, " +
                                            std::to_string(params.size()) + " were given");
    }
    rows.last_insert_rowid_ = sqlite3_last_insert_rowid(db_);
    return rows;
}

// ---------------------------------------------------------------- pool

namespace {

std::atomic<std::uint64_t> memory_database_counter{0};

}  // namespace

std::unique_ptr<SqliteConnection> open_sqlite_connection(const SqlitePoolOptions& options) {
    sqlite3* db = nullptr;
    int flags = options.open_flags;
    if (options.filename.starts_with("file:")) flags |= SQLITE_OPEN_URI;
    const int rc = sqlite3_open_v2(options.filename.c_str(), &db, flags, nullptr);
    auto connection = std::make_unique<SqliteConnection>(db);
    if (rc != SQLITE_OK) throw AppError::from_database_error(sqlite_error_text(db));
    sqlite3_extended_result_codes(db, 1);
    if (options.key) {
        // The passphrase goes through the API, never into SQL text.
        if (sqlite3_key(db, options.key->data(), static_cast<int>(options.key->size())) != SQLITE_OK) {
            throw AppError::from_database_error(sqlite_error_text(db));
        }
    }
    if (options.foreign_keys) connection->execute_batch("PRAGMA foreign_keys = ON");
    // Reading the schema decrypts page 1: a wrong key fails here, not later.
    connection->execute_batch("SELECT count(*) FROM sqlite_master");
    return connection;
}

struct SqlitePool::State {
    struct Idle {
        std::unique_ptr<SqliteConnection> connection;
        Clock::time_point since;
    };

    explicit State(SqlitePoolOptions o)
        : options(std::move(o)),
          workers(std::make_unique<boost::asio::thread_pool>(std::max<std::uint32_t>(1, options.max_connections))) {}

    ~State() {
        if (workers->get_executor().running_in_this_thread()) {
            // The last handle died inside a job: a thread cannot join itself.
            workers->stop();
            (void)workers.release();
        } else {
            workers->join();
        }
    }

    std::unique_ptr<SqliteConnection> take() {
        const auto now = Clock::now();
        std::vector<std::unique_ptr<SqliteConnection>> expired;
        std::unique_ptr<SqliteConnection> found;
        {
            std::lock_guard lock(mutex);
            while (!idle.empty() && !found) {
                Idle entry = std::move(idle.back());
                idle.pop_back();
                if (now - entry.since > options.idle_timeout ||
                    now - entry.connection->opened_at() > options.max_lifetime) {
                    expired.push_back(std::move(entry.connection));
                } else {
                    found = std::move(entry.connection);
                }
            }
        }
        expired.clear();  // closed outside the lock
        return found ? std::move(found) : open_sqlite_connection(options);
    }

    void give_back(std::unique_ptr<SqliteConnection> connection) {
        sqlite3* db = connection->handle();
        if (!sqlite3_get_autocommit(db)) {
            // A job left a transaction open: never hand it to the next caller.
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            if (!sqlite3_get_autocommit(db)) return;
        }
        if (Clock::now() - connection->opened_at() > options.max_lifetime) return;
        std::lock_guard lock(mutex);
        idle.push_back({std::move(connection), Clock::now()});
    }

    SqlitePoolOptions options;
    std::unique_ptr<boost::asio::thread_pool> workers;
    std::mutex mutex;
    std::vector<Idle> idle;
    // Readers share, writers are alone: shared-cache memory databases fail a
    // conflicting table lock at once with SQLITE_LOCKED instead of waiting.
    std::shared_timed_mutex access;
    // Keeps a memory database alive: it vanishes with its last connection.
    std::unique_ptr<SqliteConnection> keep_alive;
};

namespace {

constexpr std::chrono::milliseconds kSlowAcquire{2000};

AppError pool_timeout() {
    return AppError::from_database_error("pool timed out while waiting for an open connection");
}

}  // namespace

SqlitePool::Lease::Lease(State& state, Mode mode) : state_(state), mode_(mode) {
    const auto started = Clock::now();
    locked_ = mode == Mode::exclusive ? state.access.try_lock_for(state.options.acquire_timeout)
                                      : state.access.try_lock_shared_for(state.options.acquire_timeout);
    if (!locked_) throw pool_timeout();
    try {
        connection_ = state.take();
    } catch (...) {
        unlock();
        throw;
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    if (waited > kSlowAcquire) {
        sqlite_log(spdlog::level::warn, "slow acquire: a SQLite connection took " + std::to_string(waited.count()) +
                                            " ms to become available");
    }
}

SqlitePool::Lease::~Lease() {
    if (connection_) state_.give_back(std::move(connection_));
    unlock();
}

void SqlitePool::Lease::unlock() {
    if (!locked_) return;
    if (mode_ == Mode::exclusive) {
        state_.access.unlock();
    } else {
        state_.access.unlock_shared();
    }
    locked_ = false;
}

void SqlitePool::Lease::make_exclusive() {
    if (mode_ == Mode::exclusive) return;
    unlock();
    mode_ = Mode::exclusive;
    locked_ = state_.access.try_lock_for(state_.options.acquire_timeout);
    if (!locked_) throw pool_timeout();
}

boost::asio::thread_pool& SqlitePool::workers(State& state) { return *state.workers; }

const SqlitePoolOptions& SqlitePool::options() const { return state_->options; }

boost::asio::awaitable<SqliteRows> SqlitePool::query(std::string sql, SqlParams params) const {
    if (!state_) throw AppError::from_database_error("attempted to acquire a connection on a closed pool");
    auto state = state_;
    State* raw = state.get();
    // Named, not a temporary: g++ 12 destroys lambda temporaries of a
    // co_await expression twice.
    auto job = [raw, sql = std::move(sql), params = std::move(params)] {
        Lease lease(*raw, Lease::Mode::shared);
        return lease.connection().query(sql, params, [&lease] { lease.make_exclusive(); });
    };
    co_return co_await run_blocking(*raw->workers, std::move(job));
}

boost::asio::awaitable<void> SqlitePool::execute_batch(std::string sql) const {
    auto job = [sql = std::move(sql)](SqliteConnection& connection) { connection.execute_batch(sql); };
    co_await with_connection(std::move(job));
}

boost::asio::awaitable<SqlitePool> open_sqlite_pool(SqlitePoolOptions options) {
    auto state = std::make_shared<SqlitePool::State>(std::move(options));
    SqlitePool::State* raw = state.get();
    auto job = [raw] {
        auto first = open_sqlite_connection(raw->options);
        if (raw->options.in_memory) {
            raw->keep_alive = std::move(first);
        } else {
            raw->give_back(std::move(first));
        }
    };
    co_await run_blocking(*raw->workers, std::move(job));
    co_return SqlitePool(std::move(state));
}

// ---------------------------------------------------------------- URLs

SqlitePoolOptions sqlite_options_from_url(std::string_view url) {
    SqlitePoolOptions options;
    std::string_view rest;
    if (url.starts_with("sqlite://")) {
        rest = url.substr(9);
    } else if (url.starts_with("sqlite:")) {
        rest = url.substr(7);
    } else {
        throw AppError::from_database_error("error with configuration: not a SQLite URL");
    }
    std::string_view path = rest.substr(0, rest.find('?'));
    std::string_view query = rest.size() > path.size() ? rest.substr(path.size() + 1) : std::string_view{};

    bool memory = path.find(":memory:") != std::string_view::npos;
    int mode = SQLITE_OPEN_READWRITE;  // no create without mode=rwc
    bool shared_cache = memory;
    while (!query.empty()) {
        std::string_view pair = query.substr(0, query.find('&'));
        query.remove_prefix(std::min(query.size(), pair.size() + 1));
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        std::string_view name = pair.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        if (name == "mode") {
            if (value == "ro") {
                mode = SQLITE_OPEN_READONLY;
            } else if (value == "rw") {
                mode = SQLITE_OPEN_READWRITE;
            } else if (value == "rwc") {
                mode = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
            } else if (value == "memory") {
                memory = true;
                shared_cache = true;
            } else {
                throw AppError::from_database_error("error with configuration: unknown value `" +
                                                    std::string(value) + "` for `mode`");
            }
        } else if (name == "cache") {
            if (value == "shared") {
                shared_cache = true;
            } else if (value == "private") {
                shared_cache = memory;  // a pool needs one shared memory database
            } else {
                throw AppError::from_database_error("error with configuration: unknown value `" +
                                                    std::string(value) + "` for `cache`");
            }
        } else if (name == "immutable") {
            if (value == "true" || value == "1") mode = SQLITE_OPEN_READONLY;
        } else {
            throw AppError::from_database_error("error with configuration: unknown query parameter `" +
                                                std::string(name) + "` while parsing connection URL");
        }
    }

    if (memory) {
        // Every connection of this pool, and no other pool, sees this database.
        options.filename = "file:korvi-memdb-" + std::to_string(::getpid()) + "-" +
                           std::to_string(memory_database_counter.fetch_add(1)) + "?mode=memory&cache=shared";
        options.open_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
        options.in_memory = true;
    } else {
        options.filename = std::string(path);
        options.open_flags = mode | (shared_cache ? SQLITE_OPEN_SHAREDCACHE : 0);
    }
    return options;
}

}  // namespace korvi::db
