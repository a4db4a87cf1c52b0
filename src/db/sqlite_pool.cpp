#include "db/sqlite_pool.hpp"

#include "config/app_config.hpp"
#include "config/env.hpp"
#include "db/log.hpp"
#include "utils/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <condition_variable>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <sched.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace korvi::db {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using SqliteSignal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

constexpr std::chrono::milliseconds kSlowAcquire{2000};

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

// The turn of the writers of an in-memory pool: one write at a time, first
// come first served, and a waiting writer is a suspended coroutine, not a
// blocked thread; two writers never meet at the WAL's write lock, so none is
// ever told the database is busy. Whoever finds the turn free runs its write
// and then, on its own thread and connection, the writes that queued
// meanwhile, for up to kLeadSlice before it hands the lead to the next one.
// Handing the turn to each writer's own thread instead costs a wake-up per
// write with the turn idle meanwhile (measured: a logout's two writes took
// 70 us of turn per logout on 4 workers, 48 us for the whole request on one),
// and each write found its connection's cache dropped by the one before.
class WriteTurn {
public:
    using Work = std::function<void(SqliteConnection&)>;
    // Runs one piece of work on the running thread's connection.
    using Execute = std::function<void(const Work&)>;

    // Runs work when its turn comes, on this thread or on the thread holding
    // the turn then; resumes the caller with its outcome.
    asio::awaitable<void> run(const Work& work, Clock::time_point deadline, const Execute& execute) {
        auto job = std::make_shared<Job>(co_await asio::this_coro::executor, work);
        {
            std::lock_guard lock(mutex_);
            if (busy_) {
                queue_.push_back(job);
            } else {
                busy_ = true;
                job->stage = Stage::lead;
            }
        }
        if (job->stage != Stage::lead) co_await wait(job, deadline);
        if (job->stage == Stage::lead) lead(job, execute);
        if (job->error) std::rethrow_exception(job->error);
    }

private:
    static constexpr std::chrono::microseconds kLeadSlice{500};

    enum class Stage { queued, running, done, lead };
    struct Job {
        Job(const asio::any_io_executor& executor, const Work& w) : signal(executor, 1), work(&w) {}
        SqliteSignal signal;
        const Work* work;
        Stage stage = Stage::queued;  // under the mutex
        std::exception_ptr error;
        std::condition_variable finished;
    };

    // Until the job is done or leads; a timeout while it still waits fails it.
    asio::awaitable<void> wait(const std::shared_ptr<Job>& job, Clock::time_point deadline) {
        bool signalled = false;
        try {
            signalled = co_await wait_for(job->signal, deadline);
        } catch (...) {
            abandon(job);  // cancelled: the work refers to the caller's frame
            throw;
        }
        if (signalled) co_return;
        {
            std::lock_guard lock(mutex_);
            if (job->stage == Stage::queued) {
                std::erase(queue_, job);
                throw pool_timeout();
            }
            if (job->stage != Stage::running) co_return;
        }
        // Started just in time: its outcome is on its way.
        co_await job->signal.async_receive(asio::use_awaitable);
    }

    // A waiter that goes early: out of the queue, or after its work when it
    // already runs; a lead it was given passes on.
    void abandon(const std::shared_ptr<Job>& job) {
        std::unique_lock lock(mutex_);
        if (job->stage == Stage::queued) {
            std::erase(queue_, job);
        } else if (job->stage == Stage::running) {
            job->finished.wait(lock, [&] { return job->stage == Stage::done; });
        } else if (job->stage == Stage::lead) {
            lock.unlock();
            pass_on(Clock::now() - kLeadSlice, {});
        }
    }

    static void execute_one(Job& job, const Execute& execute) {
        try {
            execute(*job.work);
        } catch (...) {
            job.error = std::current_exception();
        }
    }

    void lead(const std::shared_ptr<Job>& job, const Execute& execute) {
        const auto started = Clock::now();
        execute_one(*job, execute);
        pass_on(started, execute);
    }

    // Runs the queued work while the slice lasts, then gives the lead to the
    // next writer, or frees the turn.
    void pass_on(Clock::time_point started, const Execute& execute) {
        for (;;) {
            std::shared_ptr<Job> next;
            {
                std::lock_guard lock(mutex_);
                if (queue_.empty()) {
                    busy_ = false;
                    return;
                }
                next = std::move(queue_.front());
                queue_.pop_front();
                next->stage = execute && Clock::now() - started < kLeadSlice ? Stage::running : Stage::lead;
            }
            if (next->stage == Stage::lead) {
                next->signal.try_send(boost::system::error_code{});
                return;
            }
            execute_one(*next, execute);
            {
                std::lock_guard lock(mutex_);
                next->stage = Stage::done;
            }
            next->finished.notify_all();
            next->signal.try_send(boost::system::error_code{});
        }
    }

    std::mutex mutex_;
    bool busy_ = false;
    std::deque<std::shared_ptr<Job>> queue_;
};

// ---------------------------------------------------------------- the memory store

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr long kTmpfsMagic = 0x01021994;

bool on_tmpfs(const std::string& folder) {
    struct statfs fs {};
    return ::statfs(folder.c_str(), &fs) == 0 && fs.f_type == kTmpfsMagic;
}

std::uint64_t free_bytes(const std::string& folder) {
    struct statvfs vfs {};
    if (::statvfs(folder.c_str(), &vfs) != 0) return 0;
    return std::uint64_t{vfs.f_bavail} * vfs.f_frsize;
}

// KORVI_MEMORY_STORE_DIR; else /dev/shm when it is a writable tmpfs with room;
// else the system's temporary folder.
std::string memory_store_parent() {
    config::load_env_file();
    if (auto configured = config::env_text("KORVI_MEMORY_STORE_DIR")) {
        std::string_view folder = util::trim_white_space(*configured);
        if (!folder.empty()) return std::string(folder);
    }
    const std::string shm = "/dev/shm";
    if (on_tmpfs(shm) && ::access(shm.c_str(), W_OK) == 0 && free_bytes(shm) >= kGiB) return shm;
    std::error_code ec;
    std::string temp = std::filesystem::temp_directory_path(ec).string();
    return ec || temp.empty() ? std::string("/tmp") : temp;
}

constexpr std::string_view kStoreFolderPrefix = "korvi-store-";

// The folders of stores whose process ended before it could remove them: it
// was stopped in the moment between making the folder and unlinking it (a
// start-up killed mid-way). Named with the process id, they are found here.
void remove_leftover_stores(const std::string& parent) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(parent, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(kStoreFolderPrefix)) continue;
        const std::string_view rest = std::string_view(name).substr(kStoreFolderPrefix.size());
        long pid = 0;
        const auto [end, failed] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
        if (failed != std::errc() || pid <= 0 || end == rest.data() + rest.size() || *end != '-') continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to judge
        std::error_code ignored;
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

// One for each CPU the process may run on (a worker loop each), one for the
// blocking workers, one spare.
std::uint32_t default_memory_connections() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cpus = ::sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
    return static_cast<std::uint32_t>(std::max(cpus, 1)) + 2;
}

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

    // Makes the private folder, opens every connection, each with its WAL and
    // index, then unlinks the files and the folder: nothing is left behind
    // however the process ends, and no other process can open the store.
    void open_memory_store() {
        const std::string parent = memory_store_parent();
        remove_leftover_stores(parent);
        std::string pattern = parent + "/" + std::string(kStoreFolderPrefix) + std::to_string(::getpid()) + "-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            throw AppError::from_database_error("error with configuration: no private folder for the in-memory store in `" +
                                                parent + "`: " + std::strerror(errno));
        }
        const std::string folder = pattern;
        struct RemoveFolder {
            const std::string& folder;
            ~RemoveFolder() {
                std::error_code ec;
                std::filesystem::remove_all(folder, ec);
            }
        } remove{folder};
        options.filename = folder + "/store.db";
        options.open_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
        const std::uint32_t count = options.memory_connections ? options.memory_connections
                                                               : default_memory_connections();
        for (std::uint32_t i = 0; i < count; ++i) connections.push_back(open_sqlite_connection(options));
        place = MemoryStorePlace{parent, on_tmpfs(parent), free_bytes(parent)};
        shared = connections.back().get();
        for (std::size_t i = 0; i + 1 < connections.size(); ++i) spare.push_back(connections[i].get());
    }

    // A connection for a thread that has none: a spare one for good (given
    // back when the thread ends), else the shared last one.
    SqliteConnection* claim() {
        std::lock_guard lock(mutex);
        if (spare.empty()) return shared;
        SqliteConnection* found = spare.back();
        spare.pop_back();
        return found;
    }

    void give_back_claim(SqliteConnection* connection) {
        if (connection == shared) return;
        std::lock_guard lock(mutex);
        spare.push_back(connection);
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
    // In memory: every connection, those no thread has claimed, the one that
    // threads beyond them share (one at a time), the writers' turn.
    std::vector<std::unique_ptr<SqliteConnection>> connections;
    std::vector<SqliteConnection*> spare;
    SqliteConnection* shared = nullptr;
    std::mutex shared_use;
    MemoryStorePlace place;
    WriteTurn write_turn;
    // Files: worker threads, idle connections, and readers sharing while a
    // writer is alone.
    std::unique_ptr<asio::thread_pool> workers;
    std::vector<Idle> idle;
    std::shared_timed_mutex access;
};

namespace {

// The connections this thread has claimed, by pool; pool ids are never
// reused, so an entry of a closed pool matches nothing. Each goes back to its
// pool when the thread ends.
struct ThreadConnections {
    struct Entry {
        std::uint64_t pool;
        std::weak_ptr<SqlitePool::State> state;
        SqliteConnection* connection;
    };
    std::vector<Entry> entries;
    ~ThreadConnections() {
        for (auto& entry : entries) {
            if (auto state = entry.state.lock()) state->give_back_claim(entry.connection);
        }
    }
};
thread_local ThreadConnections t_connections;

// This thread's connection to an in-memory store, held for one synchronous
// stretch of work (never across a suspension: the shared one is locked).
class MemoryLease {
public:
    explicit MemoryLease(const std::shared_ptr<SqlitePool::State>& state) {
        auto& entries = t_connections.entries;
        for (const auto& entry : entries) {
            if (entry.pool == state->id) {
                connection_ = entry.connection;
                break;
            }
        }
        if (!connection_) {
            std::erase_if(entries, [](const auto& entry) { return entry.state.expired(); });
            connection_ = state->claim();
            entries.push_back({state->id, state, connection_});
        }
        if (connection_ == state->shared) lock_ = std::unique_lock(state->shared_use);
    }
    SqliteConnection& connection() { return *connection_; }

private:
    SqliteConnection* connection_ = nullptr;
    std::unique_lock<std::mutex> lock_;
};

// How the write turn runs a piece of work: on the running thread's connection,
// never leaving a transaction open.
WriteTurn::Execute writer_of(const std::shared_ptr<SqlitePool::State>& state) {
    return [state](const WriteTurn::Work& work) {
        MemoryLease lease(state);
        struct NoTransactionLeft {
            SqliteConnection& connection;
            ~NoTransactionLeft() { SqlitePool::State::leave_no_transaction(connection); }
        } cleanup{lease.connection()};
        work(lease.connection());
    };
}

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

std::optional<MemoryStorePlace> SqlitePool::memory_store() const {
    if (!state_ || !state_->options.in_memory) return std::nullopt;
    return state_->place;
}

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
        co_return co_await util::run_blocking(*raw->workers, std::move(job));
    }

    // Readers run at once on this thread's connection; a statement that may
    // write runs in the write turn.
    {
        MemoryLease lease(state);
        SqliteConnection::Cached* statement = lease.connection().single_statement(sql);
        if (statement && statement->readonly) co_return lease.connection().run(*statement, params);
    }
    SqliteRows rows;
    const WriteTurn::Work work = [&](SqliteConnection& connection) {
        SqliteConnection::Cached* statement = connection.single_statement(sql);
        rows = statement ? connection.run(*statement, params) : connection.query(sql, params);
    };
    co_await state->write_turn.run(work, Clock::now() + state->options.acquire_timeout, writer_of(state));
    co_return rows;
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
        co_await util::run_blocking(*raw->workers, std::move(job));
        co_return;
    }
    co_await raw->write_turn.run(body, Clock::now() + raw->options.acquire_timeout, writer_of(state));
}

boost::asio::awaitable<SqlitePool> open_sqlite_pool(SqlitePoolOptions options) {
    auto state = std::make_shared<SqlitePool::State>(std::move(options));
    SqlitePool::State* raw = state.get();
    if (raw->options.in_memory) {
        auto job = [raw] { raw->open_memory_store(); };  // file work, off the network threads
        co_await util::run_blocking(util::blocking_workers(), std::move(job));
        co_return SqlitePool(std::move(state));
    }
    auto job = [raw] { raw->give_back(open_sqlite_connection(raw->options)); };
    co_await util::run_blocking(*raw->workers, std::move(job));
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
    bool shared_cache = false;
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
            } else {
                throw AppError::from_database_error("error with configuration: unknown value `" +
                                                    std::string(value) + "` for `mode`");
            }
        } else if (name == "cache") {
            if (value == "shared") {
                shared_cache = true;
            } else if (value == "private") {
                shared_cache = false;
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
        // Every connection of this pool, and no other pool, sees one private
        // file, made when the pool opens.
        options.in_memory = true;
    } else {
        options.filename = std::string(path);
        options.open_flags = mode | (shared_cache ? SQLITE_OPEN_SHAREDCACHE : 0);
    }
    return options;
}

}  // namespace korvi::db
