#include "db/sqlite_memory_vfs.hpp"
#include "db/sqlite_pool.hpp"

#include <sqlite3.h>

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <thread>

namespace korvi::db {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kStatementCacheSize = 100;
constexpr int kBusyRetries = 10000;

// The engine's mutexes. The connections of one WAL file share the mutex of
// its shared-memory index, taken briefly at the start and end of every read:
// with the default mutex a network thread that finds it taken sleeps in the
// kernel and is woken again (two context switches for a wait shorter than
// either), so these spin a little before they sleep (glibc's adaptive mutex).
struct EngineMutex {
    pthread_mutex_t mutex;
    int kind;
};

constexpr int kFirstStatic = SQLITE_MUTEX_STATIC_MASTER;
constexpr int kStaticCount = SQLITE_MUTEX_STATIC_VFS3 - kFirstStatic + 1;
EngineMutex static_mutexes[kStaticCount];

void init_mutex(EngineMutex& m, int kind) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, kind == SQLITE_MUTEX_RECURSIVE ? PTHREAD_MUTEX_RECURSIVE
                                                                    : PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m.mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    m.kind = kind;
}

EngineMutex* of(sqlite3_mutex* m) { return reinterpret_cast<EngineMutex*>(m); }

const sqlite3_mutex_methods kEngineMutexes = {
    [] {
        for (int i = 0; i < kStaticCount; ++i) init_mutex(static_mutexes[i], kFirstStatic + i);
        return SQLITE_OK;
    },
    [] { return SQLITE_OK; },
    [](int kind) -> sqlite3_mutex* {
        if (kind == SQLITE_MUTEX_FAST || kind == SQLITE_MUTEX_RECURSIVE) {
            auto* m = new (std::nothrow) EngineMutex;
            if (m) init_mutex(*m, kind);
            return reinterpret_cast<sqlite3_mutex*>(m);
        }
        if (kind < kFirstStatic || kind >= kFirstStatic + kStaticCount) return nullptr;
        return reinterpret_cast<sqlite3_mutex*>(&static_mutexes[kind - kFirstStatic]);
    },
    [](sqlite3_mutex* m) {
        if (of(m)->kind != SQLITE_MUTEX_FAST && of(m)->kind != SQLITE_MUTEX_RECURSIVE) return;
        pthread_mutex_destroy(&of(m)->mutex);
        delete of(m);
    },
    [](sqlite3_mutex* m) { pthread_mutex_lock(&of(m)->mutex); },
    [](sqlite3_mutex* m) { return pthread_mutex_trylock(&of(m)->mutex) == 0 ? SQLITE_OK : SQLITE_BUSY; },
    [](sqlite3_mutex* m) { pthread_mutex_unlock(&of(m)->mutex); },
    [](sqlite3_mutex*) { return 1; },  // held / not held: only for the engine's own debug checks
    [](sqlite3_mutex*) { return 1; },
};

// Set before the engine initialises (at its first use). Allocation
// statistics off: with them every allocation of the engine takes one
// process-wide mutex, which network threads running statements at the same
// time would queue on.
[[maybe_unused]] const bool engine_configured = [] {
    sqlite3_config(SQLITE_CONFIG_MUTEX, &kEngineMutexes);
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
}();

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

[[noreturn]] void throw_param_count(std::size_t expected, std::size_t given) {
    throw AppError::from_database_error("error occurred while encoding a value: the statement expects " +
                                        std::to_string(expected) + " parameters, " + std::to_string(given) +
                                        " were given");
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
            return SqliteValue{SqliteBlob{data ? std::string(data, size) : std::string()}};
        }
        default: return std::monostate{};
    }
}

std::shared_ptr<const SqliteColumns> read_columns(sqlite3_stmt* stmt, int count) {
    auto columns = std::make_shared<SqliteColumns>();
    columns->names.reserve(static_cast<std::size_t>(count));
    columns->decltypes.reserve(static_cast<std::size_t>(count));
    for (int c = 0; c < count; ++c) {
        const char* name = sqlite3_column_name(stmt, c);
        const char* type = sqlite3_column_decltype(stmt, c);
        columns->names.emplace_back(name ? name : "");
        columns->decltypes.emplace_back(type ? type : "");
    }
    return columns;
}

const std::vector<std::string> kNoColumns;

}  // namespace

std::string sqlite_error_text(sqlite3* db) {
    if (!db) return "error returned from database: (code: 7) out of memory";
    return "error returned from database: (code: " + std::to_string(sqlite3_extended_errcode(db)) + ") " +
           sqlite3_errmsg(db);
}

const std::vector<std::string>& SqliteRows::columns() const { return columns_ ? columns_->names : kNoColumns; }

const std::vector<std::string>& SqliteRows::column_decltypes() const {
    return columns_ ? columns_->decltypes : kNoColumns;
}

std::optional<std::size_t> SqliteRows::column_index(std::string_view name) const {
    const auto& names = columns();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
    }
    return std::nullopt;
}

namespace {

// SQLCipher 3.4 can deadlock in its own global locks when two threads open
// (open, key, first read) or close keyed connections at the same moment:
// seen as two pool workers stuck for good in sqlite3_open_v2 and in the
// first prepare after the key. Opening and closing take turns here; both are
// rare next to statements. Recursive: a failed open closes inside its turn.
std::recursive_mutex& open_close_turn() {
    static std::recursive_mutex turn;
    return turn;
}

}  // namespace

SqliteConnection::SqliteConnection(sqlite3* db) : db_(db), opened_at_(Clock::now()) {}

SqliteConnection::~SqliteConnection() {
    for (auto& [sql, entry] : statements_) sqlite3_finalize(entry.stmt);
    if (db_) {
        std::lock_guard turn(open_close_turn());
        sqlite3_close_v2(db_);
    }
}

SqliteConnection::Cached* SqliteConnection::cached_statement(std::string_view sql) {
    auto found = statements_.find(sql);
    if (found == statements_.end()) return nullptr;
    found->second.last_used = ++uses_;
    return &found->second;
}

SqliteConnection::Cached* SqliteConnection::remember_statement(std::string_view sql, sqlite3_stmt* stmt) {
    if (statements_.size() >= kStatementCacheSize) {
        auto oldest = std::min_element(statements_.begin(), statements_.end(), [](const auto& a, const auto& b) {
            return a.second.last_used < b.second.last_used;
        });
        sqlite3_finalize(oldest->second.stmt);
        statements_.erase(oldest);
    }
    auto [at, inserted] =
        statements_.emplace(std::string(sql), Cached{stmt, ++uses_, sqlite3_stmt_readonly(stmt) != 0, nullptr, nullptr});
    return &at->second;
}

void SqliteConnection::execute_batch(std::string_view sql) { query(sql, {}); }

void SqliteConnection::step_all(sqlite3_stmt* stmt, Cached* cached, SqliteRows& rows) {
    int rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw AppError::from_database_error(sqlite_error_text(db_));

    // Rows are kept from the statements whose width matches the first one
    // that returned columns.
    const int ncols = sqlite3_column_count(stmt);
    const std::size_t width = static_cast<std::size_t>(ncols);
    const bool collect = ncols > 0 && (rows.width_ == 0 || rows.width_ == width);
    if (collect && !rows.columns_) {
        if (cached && cached->columns && cached->columns->names.size() == width &&
            cached->first_name == sqlite3_column_name(stmt, 0)) {
            rows.columns_ = cached->columns;
        } else {
            rows.columns_ = read_columns(stmt, ncols);
            if (cached) {
                cached->columns = rows.columns_;
                cached->first_name = sqlite3_column_name(stmt, 0);
            }
        }
        rows.width_ = width;
    }
    while (rc == SQLITE_ROW) {
        if (collect) {
            for (int c = 0; c < ncols; ++c) rows.values_.push_back(read_value(stmt, c));
        }
        rc = sqlite3_step(stmt);
    }
    if (rc != SQLITE_DONE) throw AppError::from_database_error(sqlite_error_text(db_));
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
        Cached* cached = nullptr;
        const bool whole = rest == sql.data();
        if (whole && (cached = cached_statement(sql))) {
            guard.stmt = cached->stmt;
            guard.cached = true;
            rest = end;
        } else {
            const char* tail = nullptr;
            if (sqlite3_prepare_v2(db_, rest, static_cast<int>(end - rest), &guard.stmt, &tail) != SQLITE_OK)
                throw AppError::from_database_error(sqlite_error_text(db_));
            rest = tail ? tail : end;
            if (guard.stmt && whole && only_blanks(rest, end)) {
                cached = remember_statement(sql, guard.stmt);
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

        const auto wanted = static_cast<std::size_t>(sqlite3_bind_parameter_count(stmt));
        if (next_param + wanted > params.size()) throw_param_count(next_param + wanted, params.size());
        for (std::size_t i = 1; i <= wanted; ++i) bind_param(db_, stmt, static_cast<int>(i), params[next_param++]);

        step_all(stmt, cached, rows);
        if (!readonly) rows.rows_affected_ += sqlite3_changes(db_);
    }
    if (next_param != params.size()) throw_param_count(next_param, params.size());
    rows.last_insert_rowid_ = sqlite3_last_insert_rowid(db_);
    return rows;
}

SqliteConnection::Cached* SqliteConnection::single_statement(std::string_view sql) {
    if (Cached* cached = cached_statement(sql)) return cached;
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail) != SQLITE_OK)
        throw AppError::from_database_error(sqlite_error_text(db_));
    if (!stmt) return nullptr;
    if (!only_blanks(tail ? tail : sql.data() + sql.size(), sql.data() + sql.size())) {
        sqlite3_finalize(stmt);
        return nullptr;
    }
    return remember_statement(sql, stmt);
}

SqliteRows SqliteConnection::run(Cached& statement, const SqlParams& params) {
    StatementGuard guard{statement.stmt, true};
    const auto wanted = static_cast<std::size_t>(sqlite3_bind_parameter_count(statement.stmt));
    if (wanted != params.size()) throw_param_count(wanted, params.size());
    for (std::size_t i = 0; i < wanted; ++i) bind_param(db_, statement.stmt, static_cast<int>(i + 1), params[i]);
    SqliteRows rows;
    step_all(statement.stmt, &statement, rows);
    if (!statement.readonly) rows.rows_affected_ = sqlite3_changes(db_);
    rows.last_insert_rowid_ = sqlite3_last_insert_rowid(db_);
    return rows;
}

std::unique_ptr<SqliteConnection> open_sqlite_connection(const SqlitePoolOptions& options) {
    std::lock_guard turn(open_close_turn());
    sqlite3* db = nullptr;
    // Each connection is used by one thread at a time: no per-connection mutex.
    int flags = options.open_flags | SQLITE_OPEN_NOMUTEX;
    if (options.filename.starts_with("file:")) flags |= SQLITE_OPEN_URI;
    const int rc = sqlite3_open_v2(options.filename.c_str(), &db, flags,
                                   options.in_memory ? memory_store_vfs() : nullptr);
    auto connection = std::make_unique<SqliteConnection>(db);
    if (rc != SQLITE_OK) throw AppError::from_database_error(sqlite_error_text(db));
    sqlite3_extended_result_codes(db, 1);
    if (options.key) {
        // The passphrase goes through the API, never into SQL text.
        if (sqlite3_key(db, options.key->data(), static_cast<int>(options.key->size())) != SQLITE_OK) {
            throw AppError::from_database_error(sqlite_error_text(db));
        }
    }
    if (options.in_memory) {
        // A private file on a memory file system: nothing to sync; the WAL
        // lets readers on other connections go on while one writes. Not
        // mapped: after every commit each other connection's next read drops
        // its map and maps the file anew (measured: 16 % of the cycles in
        // munmap and its TLB shootdowns under logouts), while a read into the
        // page cache is a copy from memory.
        // The WAL is cut back to 4 MiB (about one checkpoint's worth) when it
        // starts over, so a large write does not keep its size in memory twice.
        connection->execute_batch("PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF; PRAGMA temp_store = MEMORY; "
                                  "PRAGMA journal_size_limit = 4194304");
        // Writers never meet (the write turn), but a reader that reads the
        // WAL index's header while a commit rewrites it takes the write lock
        // for the instant it takes to read it again; a writer starting then
        // was told "database is locked" (seen once in 400,000 tab creations
        // under 64 connections). It tries again at once instead, a bounded
        // number of times.
        sqlite3_busy_handler(db, [](void*, int tries) { return tries < kBusyRetries ? (std::this_thread::yield(), 1) : 0; },
                             nullptr);
        if (options.max_pages)
            connection->execute_batch("PRAGMA max_page_count = " + std::to_string(*options.max_pages));
    }
    if (options.foreign_keys) connection->execute_batch("PRAGMA foreign_keys = ON");
    // Reading the schema decrypts page 1: a wrong key fails here, not later.
    // In memory it also opens this connection's WAL and index, which it keeps
    // until it closes (their files are unlinked right after).
    connection->execute_batch("SELECT count(*) FROM sqlite_master");
    return connection;
}

}  // namespace korvi::db
