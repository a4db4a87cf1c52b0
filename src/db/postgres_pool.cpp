#include "db/postgres_pool.hpp"

#include "db/postgres_connection.hpp"
#include "error/app_error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>

namespace korvi::db {
namespace detail {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

}  // namespace

// A task waiting for a connection. The granter fills `connection` (or leaves
// it empty as a permit to open a new one) under the pool lock, then signals.
struct PgWaiter {
    explicit PgWaiter(const asio::any_io_executor& ex) : signal(ex, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> signal;
    bool granted = false;
    std::unique_ptr<PgConnection> connection;
};

// The upkeep task lives on its own strand so that stopping it cannot slip in
// between its check and its wait.
struct PgUpkeep {
    explicit PgUpkeep(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), timer(strand) {}
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
    bool stopped = false;
};

struct PgPoolCore : std::enable_shared_from_this<PgPoolCore> {
    PgPoolCore(asio::any_io_executor ex, std::string u, PgPoolSettings s)
        : executor(std::move(ex)), url(std::move(u)), settings(s) {}
    ~PgPoolCore();

    asio::awaitable<PgLease> acquire();
    // A fresh connection for a lease whose connection failed the test.
    asio::awaitable<std::unique_ptr<PgConnection>> reopen(Clock::time_point deadline);
    void give_back(std::unique_ptr<PgConnection> conn) noexcept;
    void start_upkeep();
    asio::awaitable<void> upkeep_once();

    Clock::time_point expiry(const PgConnection& c) const { return c.opened_at() + settings.max_lifetime; }
    // Hands a freed slot (or a connection) to the first waiter; caller holds the lock.
    std::shared_ptr<PgWaiter> grant_locked(std::unique_ptr<PgConnection> conn);
    void release_slot() noexcept;

    asio::any_io_executor executor;
    std::string url;
    PgPoolSettings settings;

    mutable std::mutex mutex;
    std::deque<std::unique_ptr<PgConnection>> idle;  // back = most recently used
    std::size_t size = 0;                            // open connections plus those being opened
    std::deque<std::shared_ptr<PgWaiter>> waiters;
    std::shared_ptr<PgUpkeep> upkeep;
};

PgPoolCore::~PgPoolCore() {
    if (upkeep) {
        asio::post(upkeep->strand, [u = upkeep] {
            u->stopped = true;
            u->timer.cancel();
        });
    }
}

std::shared_ptr<PgWaiter> PgPoolCore::grant_locked(std::unique_ptr<PgConnection> conn) {
    if (waiters.empty()) {
        if (conn) {
            conn->touch();
            idle.push_back(std::move(conn));
        } else {
            --size;
        }
        return nullptr;
    }
    auto waiter = std::move(waiters.front());
    waiters.pop_front();
    waiter->granted = true;
    waiter->connection = std::move(conn);
    return waiter;
}

void PgPoolCore::release_slot() noexcept {
    std::shared_ptr<PgWaiter> waiter;
    {
        std::lock_guard lock(mutex);
        waiter = grant_locked(nullptr);
    }
    if (waiter) waiter->signal.try_send(boost::system::error_code{});
}

void PgPoolCore::give_back(std::unique_ptr<PgConnection> conn) noexcept {
    // A connection left mid-statement or inside a transaction is closed: the
    // next task must not inherit either. (None at all: its slot is free.)
    if (conn) conn->detach();
    if (conn && (!conn->reusable() || Clock::now() >= expiry(*conn))) conn.reset();
    std::shared_ptr<PgWaiter> waiter;
    {
        std::lock_guard lock(mutex);
        waiter = grant_locked(std::move(conn));
    }
    if (waiter) waiter->signal.try_send(boost::system::error_code{});
}

asio::awaitable<PgLease> PgPoolCore::acquire() {
    auto self = shared_from_this();
    // Waits, sockets and timers of the lease belong to the caller's worker.
    const auto executor = co_await asio::this_coro::executor;
    const auto started = Clock::now();
    const auto deadline = started + settings.acquire_timeout;

    std::unique_ptr<PgConnection> conn;
    std::shared_ptr<PgWaiter> waiter;
    {
        std::lock_guard lock(mutex);
        if (waiters.empty() && !idle.empty()) {
            conn = std::move(idle.back());
            idle.pop_back();
        } else if (waiters.empty() && size < settings.max_connections) {
            ++size;  // a slot of our own; filled below
        } else {
            waiter = std::make_shared<PgWaiter>(executor);
            waiters.push_back(waiter);
        }
    }
    if (waiter) {
        // The timer only wakes the waiter; the lock below decides. (Awaiting
        // both at once would resume the waiter only after the cancelled one
        // also came round its loop: two trips through a busy loop per grant.)
        asio::steady_timer timer(executor, deadline);
        timer.async_wait([weak = std::weak_ptr<PgWaiter>(waiter)](const boost::system::error_code& ec) {
            if (auto w = weak.lock(); w && !ec) w->signal.try_send(boost::system::error_code{});
        });
        co_await waiter->signal.async_receive(asio::as_tuple(asio::use_awaitable));
        timer.cancel();
        std::lock_guard lock(mutex);
        if (!waiter->granted) {
            waiters.erase(std::find(waiters.begin(), waiters.end(), waiter));
            throw AppError::from_database_error(kPoolTimedOut);
        }
        conn = std::move(waiter->connection);
    }

    // From here on we hold one slot: a connection that its first statement
    // tests, or room to open one.
    try {
        if (conn && Clock::now() >= expiry(*conn)) conn.reset();
        if (conn) {
            conn->mark_untested();
        } else {
            conn = co_await open_connection(executor, url, settings, deadline);
        }
        conn->attach(executor);
    } catch (...) {
        conn.reset();
        release_slot();
        throw;
    }
    auto took = Clock::now() - started;
    if (took > settings.slow_acquire) {
        log_event(spdlog::level::warn,
                     "acquired connection, but time to acquire exceeded slow threshold (" +
                         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                         " ms)");
    }
    co_return PgLease(std::move(self), std::move(conn), deadline);
}

asio::awaitable<std::unique_ptr<PgConnection>> PgPoolCore::reopen(Clock::time_point deadline) {
    const auto executor = co_await asio::this_coro::executor;
    auto conn = co_await open_connection(executor, url, settings, deadline);
    conn->attach(executor);
    co_return conn;
}

asio::awaitable<void> PgPoolCore::upkeep_once() {
    auto now = Clock::now();
    std::vector<std::unique_ptr<PgConnection>> closing;
    bool open_one = false;
    {
        std::lock_guard lock(mutex);
        for (auto it = idle.begin(); it != idle.end();) {
            bool too_old = now >= expiry(**it);
            bool idle_long = now - (*it)->last_used() > settings.idle_timeout && size > settings.min_connections;
            if (too_old || idle_long) {
                closing.push_back(std::move(*it));
                it = idle.erase(it);
                --size;
            } else {
                ++it;
            }
        }
        if (size < settings.min_connections && size < settings.max_connections) {
            ++size;
            open_one = true;
        }
    }
    closing.clear();
    if (!open_one) co_return;
    try {
        auto conn = co_await open_connection(executor, url, settings, Clock::now() + settings.acquire_timeout);
        give_back(std::move(conn));
    } catch (const AppError&) {
        release_slot();  // the server is away; try again at the next look
    }
}

void PgPoolCore::start_upkeep() {
    upkeep = std::make_shared<PgUpkeep>(executor);
    auto period = std::max<std::chrono::milliseconds>(
        std::min(settings.idle_timeout, settings.max_lifetime), std::chrono::milliseconds(10));
    asio::co_spawn(
        upkeep->strand,
        [u = upkeep, weak = weak_from_this(), period]() -> asio::awaitable<void> {
            while (!u->stopped) {
                u->timer.expires_after(period);
                co_await u->timer.async_wait(asio::as_tuple(asio::use_awaitable));
                if (u->stopped) break;
                auto core = weak.lock();
                if (!core) break;
                co_await core->upkeep_once();
            }
        },
        asio::detached);
}

}  // namespace detail

// ---- PgLease --------------------------------------------------------------

PgLease::PgLease(std::shared_ptr<detail::PgPoolCore> pool, std::unique_ptr<detail::PgConnection> conn,
                 std::chrono::steady_clock::time_point deadline)
    : pool_(std::move(pool)), conn_(std::move(conn)), deadline_(deadline) {}

PgLease::PgLease() = default;
PgLease::PgLease(PgLease&&) noexcept = default;

PgLease& PgLease::operator=(PgLease&& other) noexcept {
    if (this != &other) {
        give_back();
        pool_ = std::move(other.pool_);
        conn_ = std::move(other.conn_);
        deadline_ = other.deadline_;
    }
    return *this;
}

PgLease::~PgLease() { give_back(); }

void PgLease::give_back() noexcept {
    if (pool_) pool_->give_back(std::move(conn_));
    conn_.reset();
    pool_.reset();
}

boost::asio::awaitable<void> PgLease::reconnect() {
    conn_.reset();
    conn_ = co_await pool_->reopen(deadline_);
}

boost::asio::awaitable<PgRows> PgLease::query(std::string_view sql, const SqlParams& params) {
    if (!conn_) throw AppError::from_database_error("error communicating with database: connection is closed");
    if (!conn_->tested()) {
        std::optional<PgRows> rows = co_await conn_->query_after_test(sql, params);
        if (rows) co_return std::move(*rows);
        co_await reconnect();
    }
    co_return co_await conn_->query(sql, params);
}

boost::asio::awaitable<PgRows> PgLease::execute_simple(std::string_view sql) {
    if (!conn_) throw AppError::from_database_error("error communicating with database: connection is closed");
    // The simple path has no pipeline to carry the test: a ping goes first.
    if (!conn_->tested()) {
        bool alive = co_await conn_->ping();
        if (!alive) co_await reconnect();
    }
    co_return co_await conn_->execute_simple(sql);
}

// ---- PgPool ---------------------------------------------------------------

boost::asio::awaitable<PgLease> PgPool::acquire() const { return core_->acquire(); }

boost::asio::awaitable<PgRows> PgPool::query(std::string sql, SqlParams params) const {
    PgLease lease = co_await core_->acquire();
    co_return co_await lease.query(sql, params);
}

boost::asio::awaitable<PgRows> PgPool::execute_simple(std::string sql) const {
    PgLease lease = co_await core_->acquire();
    co_return co_await lease.execute_simple(sql);
}

std::size_t PgPool::open_connections() const {
    std::lock_guard lock(core_->mutex);
    return core_->size;
}

std::size_t PgPool::idle_connections() const {
    std::lock_guard lock(core_->mutex);
    return core_->idle.size();
}

const PgPoolSettings& PgPool::settings() const { return core_->settings; }

namespace {

boost::asio::awaitable<PgPool> open_pool(std::string url, PgPoolSettings settings) {
    if (settings.max_connections == 0) {
        throw AppError::from_database_error("error with configuration: the pool needs room for at least one connection");
    }
    settings.min_connections = std::min(settings.min_connections, settings.max_connections);
    auto executor = co_await boost::asio::this_coro::executor;
    auto core = std::make_shared<detail::PgPoolCore>(executor, std::move(url), settings);

    // The minimum opened before anything else, within the acquire timeout.
    {
        std::lock_guard lock(core->mutex);
        core->size = 1;
    }
    auto first = co_await detail::open_connection(executor, core->url, settings,
                                                  std::chrono::steady_clock::now() + settings.acquire_timeout);
    core->give_back(std::move(first));
    core->start_upkeep();
    PgPool pool(core);
    // Taken once like any task would, so it passes the test before hand-out.
    {
        PgLease lease = co_await pool.acquire();
        co_await lease.execute_simple("");
    }
    co_return pool;
}

}  // namespace

// Not a coroutine itself: the URL is copied before the caller's text can go.
boost::asio::awaitable<PgPool> open_postgres_pool(std::string_view url, PgPoolSettings settings) {
    check_postgres_url(url);
    return open_pool(std::string(url), settings);
}

}  // namespace korvi::db
