#include "db/sqlite_pool.hpp"

#include "db/log.hpp"
#include "db/sqlite_wait.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unistd.h>

namespace korvi::db {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using detail::SqliteSignal;

constexpr std::chrono::milliseconds kSlowAcquire{2000};

std::atomic<std::uint64_t> memory_database_counter{0};
std::atomic<std::uint64_t> pool_counter{0};

AppError pool_timeout() {
    return AppError::from_database_error("pool timed out while waiting for an open connection");
}

// Waits for the signal until the deadline: true when it came, false when the
// time ran out. A cancelled wait throws.
asio::awaitable<bool> wait_for(SqliteSignal& signal, Clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto outcome = co_await (signal.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 0) {
        auto [ec] = std::get<0>(outcome);
        if (ec) throw boost::system::system_error(ec);
        co_return true;
    }
    auto [ec] = std::get<1>(outcome);
    if (ec) throw boost::system::system_error(ec);
    co_return false;
}

// The turn of the writers of an in-memory pool: one at a time, first come
// first served, and a waiting writer is a suspended coroutine, not a blocked
// thread. Two writers never meet inside the shared cache.
class WriteTurn {
public:
    asio::awaitable<void> take(Clock::time_point deadline) {
        auto executor = co_await asio::this_coro::executor;
        std::shared_ptr<Waiter> waiter;
        {
            std::lock_guard lock(mutex_);
            if (!taken_) {
                taken_ = true;
                co_return;
            }
            waiter = std::make_shared<Waiter>(executor);
            waiting_.push_back(waiter);
        }
        bool granted = false;
        try {
            granted = co_await wait_for(waiter->signal, deadline);
        } catch (...) {
            if (leave(waiter)) give_back();  // granted meanwhile: pass it on
            throw;
        }
        if (!granted && !leave(waiter)) throw pool_timeout();
    }

    void give_back() {
        std::shared_ptr<Waiter> next;
        {
            std::lock_guard lock(mutex_);
            if (waiting_.empty()) {
                taken_ = false;
            } else {
                next = std::move(waiting_.front());
                waiting_.pop_front();
                next->granted = true;
            }
        }
        if (next) next->signal.try_send(boost::system::error_code{});
    }

private:
    struct Waiter {
        explicit Waiter(const asio::any_io_executor& executor) : signal(executor, 1) {}
        SqliteSignal signal;
        bool granted = false;
    };

    // Leaves the queue; true when the turn was granted before it could.
    bool leave(const std::shared_ptr<Waiter>& waiter) {
        std::lock_guard lock(mutex_);
        if (waiter->granted) return true;
        std::erase(waiting_, waiter);
        return false;
    }

    std::mutex mutex_;
    bool taken_ = false;
    std::deque<std::shared_ptr<Waiter>> waiting_;
};

// Holds the write turn until it goes out of scope.
struct TurnHold {
    WriteTurn* turn = nullptr;
    TurnHold() = default;
    TurnHold(const TurnHold&) = delete;
    TurnHold& operator=(const TurnHold&) = delete;
    ~TurnHold() {
        if (turn) turn->give_back();
    }
};

// Waits, without blocking the thread, until the connection that made the
// last attempt on `connection` fail ends its transaction.
asio::awaitable<void> wait_unlocked(SqliteConnection& connection, Clock::time_point deadline) {
    auto signal = std::make_shared<SqliteSignal>(co_await asio::this_coro::executor, 1);
    detail::UnlockWaiters& waiters = connection.unlock_waiters();
    {
        std::lock_guard lock(waiters.mutex);
        waiters.signals.push_back(signal);
    }
    struct Forget {
        detail::UnlockWaiters& waiters;
        const std::shared_ptr<SqliteSignal>& signal;
        ~Forget() { waiters.forget(signal); }
    } forget{waiters, signal};
    // The callback may run at once, here, when the holder is already done.
    if (sqlite3_unlock_notify(connection.handle(), &detail::UnlockWaiters::notify, &waiters) != SQLITE_OK) {
        throw AppError::from_database_error(sqlite_error_text(connection.handle()));
    }
    if (!co_await wait_for(*signal, deadline)) throw pool_timeout();
}

// The connection of each thread, remembered per pool for the last few pools
// it used; pool ids are never reused, so an entry of a closed pool matches nothing.
struct ThreadConnection {
    std::uint64_t pool = 0;
    SqliteConnection* connection = nullptr;
};
thread_local std::array<ThreadConnection, 4> t_connections;
thread_local std::size_t t_next_slot = 0;

}  // namespace

struct SqlitePool::State {
    struct Idle {
        std::unique_ptr<SqliteConnection> connection;
        Clock::time_point since;
    };

    explicit State(SqlitePoolOptions o)
        : options(std::move(o)),
          id(pool_counter.fetch_add(1) + 1),
          workers(options.in_memory ? nullptr
                                    : std::make_unique<asio::thread_pool>(
                                          std::max<std::uint32_t>(1, options.max_connections))) {}

    ~State() {
        if (!workers) return;
        if (workers->get_executor().running_in_this_thread()) {
            // The last handle died inside a job: a thread cannot join itself.
            workers->stop();
            (void)workers.release();
        } else {
            workers->join();
        }
    }

    // ---- in memory

    // This thread's own connection, opened on its first statement. The
    // connections live as long as the pool, and the database with them.
    SqliteConnection& this_thread_connection() {
        for (const auto& slot : t_connections) {
            if (slot.pool == id) return *slot.connection;
        }
        const auto me = std::this_thread::get_id();
        SqliteConnection* found = nullptr;
        {
            std::lock_guard lock(mutex);
            if (auto at = per_thread.find(me); at != per_thread.end()) found = at->second.get();
        }
        if (!found) {
            auto opened = open_sqlite_connection(options);  // outside the lock: it may wait for the schema
            std::lock_guard lock(mutex);
            found = (per_thread[me] = std::move(opened)).get();
        }
        t_connections[t_next_slot++ % t_connections.size()] = {id, found};
        return *found;
    }

    // ---- files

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
        if (!leave_no_transaction(*connection)) return;
        if (Clock::now() - connection->opened_at() > options.max_lifetime) return;
        std::lock_guard lock(mutex);
        idle.push_back({std::move(connection), Clock::now()});
    }

    // A job left a transaction open: never hand it to the next caller.
    static bool leave_no_transaction(SqliteConnection& connection) {
        sqlite3* db = connection.handle();
        if (sqlite3_get_autocommit(db)) return true;
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return sqlite3_get_autocommit(db) != 0;
    }

    SqlitePoolOptions options;
    const std::uint64_t id;
    std::mutex mutex;
    // In memory: one connection per thread that used the pool; the writers' turn.
    std::unordered_map<std::thread::id, std::unique_ptr<SqliteConnection>> per_thread;
    WriteTurn write_turn;
    // Files: worker threads, idle connections, and readers sharing while a
    // writer is alone.
    std::unique_ptr<asio::thread_pool> workers;
    std::vector<Idle> idle;
    std::shared_timed_mutex access;
};

namespace {

// A file connection and the access lock, held on a worker thread.
class Lease {
public:
    enum class Mode { shared, exclusive };

    Lease(SqlitePool::State& state, Mode mode) : state_(state), mode_(mode) {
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
            log_event(spdlog::level::warn, "slow acquire: a SQLite connection took " +
                                                std::to_string(waited.count()) + " ms to become available");
        }
    }
    ~Lease() {
        if (connection_) state_.give_back(std::move(connection_));
        unlock();
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    SqliteConnection& connection() { return *connection_; }

    // A shared lease becomes exclusive (when a statement turns out to write).
    void make_exclusive() {
        if (mode_ == Mode::exclusive) return;
        unlock();
        mode_ = Mode::exclusive;
        locked_ = state_.access.try_lock_for(state_.options.acquire_timeout);
        if (!locked_) throw pool_timeout();
    }

private:
    void unlock() {
        if (!locked_) return;
        if (mode_ == Mode::exclusive) {
            state_.access.unlock();
        } else {
            state_.access.unlock_shared();
        }
        locked_ = false;
    }

    SqlitePool::State& state_;
    std::unique_ptr<SqliteConnection> connection_;
    Mode mode_;
    bool locked_ = false;
};

}  // namespace

const SqlitePoolOptions& SqlitePool::options() const { return state_->options; }

boost::asio::awaitable<SqliteRows> SqlitePool::query(std::string_view sql, SqlParams params) const {
    if (!state_) throw AppError::from_database_error("attempted to acquire a connection on a closed pool");
    auto state = state_;  // keeps the pool alive until this call resumes
    if (!state->options.in_memory) {
        State* raw = state.get();
        // Named, not a temporary: g++ 12 destroys lambda temporaries of a
        // co_await expression twice.
        auto job = [raw, text = std::string(sql), params = std::move(params)] {
            Lease lease(*raw, Lease::Mode::shared);
            return lease.connection().query(text, params, [&lease] { lease.make_exclusive(); });
        };
        co_return co_await run_blocking(*raw->workers, std::move(job));
    }

    const auto deadline = Clock::now() + state->options.acquire_timeout;
    TurnHold turn;
    for (;;) {
        // Looked up again after every wait: other tasks of this thread may
        // have used the connection meanwhile, and a context run by several
        // threads may resume this one on another thread.
        SqliteConnection& connection = state->this_thread_connection();
        auto attempt = SqliteConnection::Attempt::done;
        SqliteConnection::Cached* statement = connection.single_statement(sql, attempt);
        if (attempt == SqliteConnection::Attempt::locked) {
            co_await wait_unlocked(connection, deadline);
            continue;
        }
        const bool writes = !statement || !statement->readonly;
        if (writes && !turn.turn) {
            co_await state->write_turn.take(deadline);
            turn.turn = &state->write_turn;
            continue;
        }
        if (!statement) co_return connection.query(sql, params);  // several statements: waits in place
        SqliteRows rows;
        if (connection.try_run(*statement, params, rows) == SqliteConnection::Attempt::done) co_return rows;
        co_await wait_unlocked(connection, deadline);
    }
}

boost::asio::awaitable<void> SqlitePool::execute_batch(std::string sql) const {
    auto job = [sql = std::move(sql)](SqliteConnection& connection) { connection.execute_batch(sql); };
    co_await with_connection(std::move(job));
}

boost::asio::awaitable<void> SqlitePool::exclusive(const std::function<void(SqliteConnection&)>& body) const {
    if (!state_) throw AppError::from_database_error("attempted to acquire a connection on a closed pool");
    auto state = state_;
    State* raw = state.get();
    if (!raw->options.in_memory) {
        auto job = [raw, &body] {
            Lease lease(*raw, Lease::Mode::exclusive);
            body(lease.connection());
        };
        co_await run_blocking(*raw->workers, std::move(job));
        co_return;
    }
    co_await raw->write_turn.take(Clock::now() + raw->options.acquire_timeout);
    TurnHold turn;
    turn.turn = &raw->write_turn;
    SqliteConnection& connection = raw->this_thread_connection();
    struct NoTransactionLeft {
        SqliteConnection& connection;
        ~NoTransactionLeft() { State::leave_no_transaction(connection); }
    } cleanup{connection};
    body(connection);
}

boost::asio::awaitable<SqlitePool> open_sqlite_pool(SqlitePoolOptions options) {
    auto state = std::make_shared<SqlitePool::State>(std::move(options));
    SqlitePool::State* raw = state.get();
    if (raw->options.in_memory) {
        SqliteConnection& first = raw->this_thread_connection();  // the database exists from here on
        // The engine walks every page of a memory database at the end of each
        // write transaction (they all stay dirty: there is no file), so a write
        // costs time in proportion to the size of the store; pages four times the
        // default size make that walk four times shorter. Set before any table.
        first.execute_batch("PRAGMA page_size = 16384");
        co_return SqlitePool(std::move(state));
    }
    auto job = [raw] { raw->give_back(open_sqlite_connection(raw->options)); };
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
