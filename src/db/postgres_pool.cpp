#include "db/postgres_pool.hpp"

#include "db/postgres_connection.hpp"
#include "db/postgres_pipeline.hpp"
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

#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>

namespace korvi::db {
namespace detail {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Statements that open a transaction or change the session would carry over
// to the statements of other tasks behind them on a shared connection.
bool needs_own_connection(std::string_view sql) {
    std::size_t i = 0;
    for (;;) {
        while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
        if (sql.substr(i, 2) == "--") {
            i = sql.find('\n', i);
        } else if (sql.substr(i, 2) == "/*") {
            i = sql.find("*/", i + 2);
            if (i != std::string_view::npos) i += 2;
        } else {
            break;
        }
        if (i == std::string_view::npos) return false;
    }
    std::string word;
    for (; i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])); ++i) {
        word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i])));
    }
    static constexpr std::string_view kSession[] = {
        "ABORT",   "BEGIN", "CLOSE", "COMMIT",  "DEALLOCATE", "DECLARE",  "DISCARD",   "END",
        "FETCH",   "LISTEN", "LOAD", "LOCK",    "MOVE",       "PREPARE",  "RELEASE",   "RESET",
        "ROLLBACK", "SET",  "START", "UNLISTEN",
    };
    return std::find(std::begin(kSession), std::end(kSession), word) != std::end(kSession);
}

}  // namespace

// A task waiting for a connection to lease, or for room for a statement. The
// granter fills it under the pool lock, then signals.
struct PgWaiter {
    PgWaiter(const asio::any_io_executor& ex, bool for_lease) : signal(ex, 1), executor(ex), lease(for_lease) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> signal;
    const asio::any_io_executor executor;
    const bool lease;
    bool granted = false;
    // What was granted: a slot (leased, or with room reserved for the
    // statement), or none as a permit to open a connection.
    std::shared_ptr<PgSlot> slot;
    bool start_reader = false;
};

// The upkeep task lives on its own strand so that stopping it cannot slip in
// between its check and its wait.
struct PgUpkeep {
    explicit PgUpkeep(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), timer(strand) {}
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
    bool stopped = false;
};

// Locks: the pool's mutex guards the slots' scheduling state and the waiters;
// a slot's own mutex guards its connection while it is shared. The slot's is
// taken inside the pool's, never the other way round.
struct PgPoolCore : std::enable_shared_from_this<PgPoolCore> {
    PgPoolCore(asio::any_io_executor ex, std::string u, PgPoolSettings s)
        : executor(std::move(ex)), url(std::move(u)), settings(s) {}
    ~PgPoolCore();

    // Room for one statement on a shared slot.
    struct Reservation {
        std::shared_ptr<PgSlot> slot;
        bool start_reader = false;  // the slot was idle: this statement begins its busy spell
    };

    asio::awaitable<PgRows> run_alone(std::string_view sql, const SqlParams& params);
    asio::awaitable<Reservation> reserve(const asio::any_io_executor& ex, Clock::time_point deadline);
    asio::awaitable<Reservation> open_for(const asio::any_io_executor& ex, Clock::time_point deadline);
    void start_reader(const std::shared_ptr<PgSlot>& slot, const asio::any_io_executor& ex);
    static asio::awaitable<void> read_answers(std::weak_ptr<PgPoolCore> pool, std::shared_ptr<PgSlot> slot,
                                              std::shared_ptr<PgReader> reader, std::chrono::milliseconds timeout);
    // After a reader took `count` answers: whether its busy spell goes on,
    // lingers (no statement in flight) or is over.
    enum class Verdict { go_on, linger, over };
    Verdict answered(const std::shared_ptr<PgSlot>& slot, std::size_t count, bool broken);

    asio::awaitable<PgLease> acquire();
    // A fresh connection for a lease whose connection failed the test.
    asio::awaitable<std::unique_ptr<PgConnection>> reopen(Clock::time_point deadline);
    void give_back(const std::shared_ptr<PgSlot>& slot) noexcept;

    asio::awaitable<void> wait_for_grant(const std::shared_ptr<PgWaiter>& waiter, Clock::time_point deadline);
    // A new connection joins the pool (its place was counted in `size`).
    void add(std::unique_ptr<PgConnection> conn);
    // A connection that failed leaves the pool.
    void discard(const std::shared_ptr<PgSlot>& slot);
    // A place counted for a connection that was not opened after all.
    void release_place() noexcept;
    void open_spare(const asio::any_io_executor& ex);
    void start_upkeep();
    asio::awaitable<void> upkeep_once();

    // Caller holds the lock for all of these.
    std::optional<Reservation> pick_locked(const asio::any_io_executor& ex, bool& spare);
    std::shared_ptr<PgSlot> idle_locked();
    // A shared slot with nothing in flight whose reader still lingers: a
    // lease takes it sooner than a new connection would open.
    bool drained_locked() const;
    void drop_locked(const std::shared_ptr<PgSlot>& slot);
    // Hands freed room, slots and places to the waiters in arrival order.
    void grant_locked(std::vector<std::shared_ptr<PgWaiter>>& wake, bool& spare);
    // As many shared slots draining as leases wait.
    void plan_drains_locked();
    void wake(std::vector<std::shared_ptr<PgWaiter>>& waiters, bool spare, const asio::any_io_executor& ex);

    bool expired(Clock::time_point opened, Clock::time_point now) const {
        return now >= opened + settings.max_lifetime;
    }

    asio::any_io_executor executor;
    std::string url;
    PgPoolSettings settings;

    mutable std::mutex mutex;
    std::vector<std::shared_ptr<PgSlot>> slots;  // open connections
    std::size_t size = 0;                        // open connections plus those being opened
    std::size_t opening_spares = 0;
    std::deque<std::shared_ptr<PgWaiter>> waiters;
    std::size_t lease_waiters = 0;
    std::size_t statement_waiters = 0;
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

// ---- scheduling (pool lock held) --------------------------------------------

std::optional<PgPoolCore::Reservation> PgPoolCore::pick_locked(const asio::any_io_executor& ex, bool& spare) {
    const auto now = Clock::now();
    // An idle connection past its lifetime is closed rather than handed out;
    // its place serves a new one at once (the upkeep would only come later).
    std::erase_if(slots, [&](const std::shared_ptr<PgSlot>& s) {
        if (!s->idle() || !expired(s->opened_at, now)) return false;
        s->gone = true;
        --size;
        return true;
    });
    PgSlot* best = nullptr;
    PgSlot* local = nullptr;
    for (const auto& s : slots) {
        if (s->leased || s->draining || s->load >= settings.pipeline_depth || expired(s->opened_at, now)) continue;
        // Fewest statements ahead first, then the one used last (so that the
        // others can expire when idle).
        if (best == nullptr || s->load < best->load || (s->load == best->load && s->last_used > best->last_used)) {
            best = s.get();
        }
        // One read on the caller's own loop: its answer needs no hop to
        // another thread, and what the loop sends in one round leaves in one
        // packet. Unless it is stuck on a slow statement.
        if (s->driven && s->home == ex && (s->load == 0 || now - s->last_answer < kSlowAnswer) &&
            (local == nullptr || s->load < local->load)) {
            local = s.get();
        }
    }
    if (best == nullptr) return std::nullopt;
    if (local != nullptr && local->load <= best->load + settings.pipeline_depth / 2) best = local;
    // Every connection has work: open one more, while there is room for it.
    if (best->load > 0 && size < settings.max_connections && opening_spares == 0) {
        ++size;
        ++opening_spares;
        spare = true;
    }
    if (best->load++ == 0) best->last_answer = now;
    Reservation r{best->shared_from_this(), false};
    if (!best->driven) {
        best->driven = true;
        best->home = ex;
        r.start_reader = true;
    }
    return r;
}

bool PgPoolCore::drained_locked() const {
    return std::any_of(slots.begin(), slots.end(),
                       [](const auto& s) { return !s->leased && !s->draining && !s->gone && s->load == 0; });
}

std::shared_ptr<PgSlot> PgPoolCore::idle_locked() {
    std::shared_ptr<PgSlot> best;
    for (const auto& s : slots) {
        if (s->idle() && (!best || s->last_used > best->last_used)) best = s;
    }
    return best;
}

void PgPoolCore::drop_locked(const std::shared_ptr<PgSlot>& slot) {
    if (slot->gone) return;
    slot->gone = true;
    slots.erase(std::find(slots.begin(), slots.end(), slot));
    --size;
}

void PgPoolCore::grant_locked(std::vector<std::shared_ptr<PgWaiter>>& wake, bool& spare) {
    for (auto it = waiters.begin(); it != waiters.end();) {
        PgWaiter& w = **it;
        if (w.lease) {
            if (auto s = idle_locked()) {
                s->leased = true;
                s->draining = false;
                w.slot = std::move(s);
            } else if (size < settings.max_connections && !drained_locked()) {
                ++size;
            } else {
                ++it;  // statements behind it may still find room
                continue;
            }
            --lease_waiters;
        } else {
            if (auto r = pick_locked(w.executor, spare)) {
                w.slot = std::move(r->slot);
                w.start_reader = r->start_reader;
            } else if (size < settings.max_connections) {
                ++size;
            } else {
                break;  // nor for any waiter behind it
            }
            --statement_waiters;
        }
        w.granted = true;
        wake.push_back(std::move(*it));
        it = waiters.erase(it);
    }
    plan_drains_locked();
}

void PgPoolCore::plan_drains_locked() {
    std::size_t draining = 0;
    for (const auto& s : slots) draining += s->draining ? 1 : 0;
    while (draining < lease_waiters) {
        PgSlot* least = nullptr;
        for (const auto& s : slots) {
            if (!s->leased && !s->draining && (least == nullptr || s->load < least->load)) least = s.get();
        }
        if (least == nullptr) return;
        least->draining = true;
        ++draining;
        if (least->load == 0) least->wake_reader();  // drained already, its reader lingers
    }
    while (draining > lease_waiters) {
        PgSlot* most = nullptr;
        for (const auto& s : slots) {
            if (s->draining && (most == nullptr || s->load > most->load)) most = s.get();
        }
        most->draining = false;
        --draining;
    }
}

void PgPoolCore::wake(std::vector<std::shared_ptr<PgWaiter>>& granted, bool spare, const asio::any_io_executor& ex) {
    for (auto& w : granted) w->signal.try_send(boost::system::error_code{});
    if (spare) open_spare(ex);
}

// ---- connections joining and leaving -----------------------------------------

void PgPoolCore::add(std::unique_ptr<PgConnection> conn) {
    auto slot = std::make_shared<PgSlot>(std::move(conn));
    std::vector<std::shared_ptr<PgWaiter>> granted;
    bool spare = false;
    {
        std::lock_guard lock(mutex);
        slots.push_back(std::move(slot));
        grant_locked(granted, spare);
    }
    wake(granted, spare, executor);
}

void PgPoolCore::discard(const std::shared_ptr<PgSlot>& slot) {
    std::vector<std::shared_ptr<PgWaiter>> granted;
    bool spare = false;
    {
        std::lock_guard lock(mutex);
        drop_locked(slot);
        grant_locked(granted, spare);
    }
    wake(granted, spare, executor);
}

void PgPoolCore::release_place() noexcept {
    std::vector<std::shared_ptr<PgWaiter>> granted;
    bool spare = false;
    {
        std::lock_guard lock(mutex);
        --size;
        grant_locked(granted, spare);
    }
    wake(granted, spare, executor);
}

void PgPoolCore::open_spare(const asio::any_io_executor& ex) {
    asio::co_spawn(
        ex,
        [self = shared_from_this(), ex]() -> asio::awaitable<void> {
            std::unique_ptr<PgConnection> conn;
            try {
                conn = co_await open_connection(ex, self->url, self->settings,
                                                Clock::now() + self->settings.acquire_timeout);
            } catch (const AppError&) {
            }
            {
                std::lock_guard lock(self->mutex);
                --self->opening_spares;
            }
            // Without it the statements go on on the connections there are.
            if (conn) {
                self->add(std::move(conn));
            } else {
                self->release_place();
            }
        },
        asio::detached);
}

// ---- statements that run alone -------------------------------------------------

asio::awaitable<PgRows> PgPoolCore::run_alone(std::string_view sql, const SqlParams& params) {
    check_values(params);
    const auto executor = co_await asio::this_coro::executor;
    const auto deadline = Clock::now() + settings.acquire_timeout;
    // Sent again only when nothing of it ran; at most twice (an outdated
    // plan, a connection that broke while idle).
    for (int resent = 0;;) {
        Reservation r = co_await reserve(executor, deadline);
        auto pending = std::make_shared<PgPending>(executor);
        const PgSlot::Sent sent = r.slot->send(pending, sql, params, settings.statement_timeout, executor);
        // A reader starts even when this statement could not be sent: others
        // may be in flight behind the same test.
        if (r.start_reader) start_reader(r.slot, executor);
        if (sent == PgSlot::Sent::closed) {
            discard(r.slot);
            continue;
        }
        if (sent == PgSlot::Sent::refused) {
            discard(r.slot);
            if (pending->resend && resent++ < 2) continue;
            throw *pending->error;
        }
        auto [ec] = co_await pending->signal.async_receive(asio::as_tuple(asio::use_awaitable));
        // Cancelled: the answer, when it comes, is read and dropped.
        if (ec) throw boost::system::system_error(ec);
        if (pending->resend && resent++ < 2) continue;
        if (pending->error) throw *pending->error;
        co_return std::move(pending->rows);
    }
}

asio::awaitable<PgPoolCore::Reservation> PgPoolCore::reserve(const asio::any_io_executor& ex,
                                                           Clock::time_point deadline) {
    const auto started = Clock::now();
    std::optional<Reservation> got;
    std::shared_ptr<PgWaiter> waiter;
    bool open = false;
    bool spare = false;
    {
        std::lock_guard lock(mutex);
        if (statement_waiters == 0) {
            got = pick_locked(ex, spare);
            if (!got && size < settings.max_connections) {
                ++size;
                open = true;
            }
        }
        if (!got && !open) {
            waiter = std::make_shared<PgWaiter>(ex, false);
            waiters.push_back(waiter);
            ++statement_waiters;
        }
    }
    if (spare) open_spare(ex);
    if (got) co_return std::move(*got);
    if (waiter) {
        co_await wait_for_grant(waiter, deadline);
        auto took = Clock::now() - started;
        if (took > settings.slow_acquire) {
            log_event(spdlog::level::warn,
                      "acquired connection, but time to acquire exceeded slow threshold (" +
                          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                          " ms)");
        }
        if (waiter->slot) co_return Reservation{std::move(waiter->slot), waiter->start_reader};
    }
    co_return co_await open_for(ex, deadline);
}

asio::awaitable<PgPoolCore::Reservation> PgPoolCore::open_for(const asio::any_io_executor& ex,
                                                            Clock::time_point deadline) {
    std::unique_ptr<PgConnection> conn;
    try {
        conn = co_await open_connection(ex, url, settings, deadline);
    } catch (...) {
        release_place();
        throw;
    }
    auto slot = std::make_shared<PgSlot>(std::move(conn));
    std::vector<std::shared_ptr<PgWaiter>> granted;
    bool spare = false;
    {
        std::lock_guard lock(mutex);
        slot->load = 1;
        slot->driven = true;
        slot->home = ex;
        slots.push_back(slot);
        grant_locked(granted, spare);  // room beside this statement
    }
    wake(granted, spare, ex);
    co_return Reservation{std::move(slot), true};
}

void PgPoolCore::start_reader(const std::shared_ptr<PgSlot>& slot, const asio::any_io_executor& ex) {
    auto reader = slot->start_reader(ex);
    asio::co_spawn(reader->strand, read_answers(weak_from_this(), slot, reader, settings.statement_timeout),
                   asio::detached);
}

asio::awaitable<void> PgPoolCore::read_answers(std::weak_ptr<PgPoolCore> pool, std::shared_ptr<PgSlot> slot,
                                               std::shared_ptr<PgReader> reader, std::chrono::milliseconds timeout) {
    // Ended without the pool (gone), or destroyed unfinished (its loop torn
    // down at exit): the connection leaves the pool and what was in flight
    // on it fails.
    struct End {
        const std::weak_ptr<PgPoolCore>& pool;
        const std::shared_ptr<PgSlot>& slot;
        const std::shared_ptr<PgReader>& reader;
        bool finished = false;
        ~End() {
            if (!finished) {
                for (auto& p : slot->abandon()) p->signal.try_send(boost::system::error_code{});
                if (auto core = pool.lock()) core->discard(slot);
            }
            reader->close();
        }
    } end{pool, slot, reader};

    slot->flush_when_writable(reader);
    slot->watch_deadline(reader, timeout);
    for (;;) {
        if (reader->socket.is_open()) {
            co_await reader->socket.async_wait(asio::posix::descriptor_base::wait_read,
                                               asio::as_tuple(asio::use_awaitable));
        }
        PgSlot::Answers answers = slot->collect(*reader, timeout);
        // Each task resumes on its own loop: at once, or after a broken
        // connection has left the pool, so that what goes again finds it gone.
        auto resume = [&] {
            for (auto& p : answers.done) p->signal.try_send(boost::system::error_code{});
        };
        if (!answers.broken) resume();
        auto core = pool.lock();
        if (!core) co_return;
        const Verdict verdict = core->answered(slot, answers.done.size(), answers.broken);
        core.reset();
        if (answers.broken) resume();
        if (verdict == Verdict::over) break;
        if (verdict == Verdict::linger) slot->watch_deadline(reader, timeout);
    }
    end.finished = true;
}

PgPoolCore::Verdict PgPoolCore::answered(const std::shared_ptr<PgSlot>& slot, std::size_t count, bool broken) {
    std::vector<std::shared_ptr<PgWaiter>> granted;
    bool spare = false;
    Verdict verdict = Verdict::go_on;
    const asio::any_io_executor home = slot->home;  // the reader's, set before it started
    {
        std::lock_guard lock(mutex);
        slot->load -= std::min(count, slot->load);
        const auto now = Clock::now();
        if (count > 0) slot->last_answer = now;
        if (broken || slot->gone) {
            drop_locked(slot);
            slot->stop_reader();
            verdict = Verdict::over;
        } else if (slot->load == 0) {
            slot->last_used = now;
            // Drained: idle now (or the lease that waits for it takes it), or
            // after a little while when no statement came.
            if (slot->draining || expired(slot->opened_at, now)) {
                slot->stop_reader();
                verdict = Verdict::over;
            } else {
                verdict = slot->linger_or_stop(now, now + kReaderLinger) ? Verdict::over : Verdict::linger;
            }
            if (verdict == Verdict::over && expired(slot->opened_at, now)) drop_locked(slot);
        }
        if (verdict == Verdict::over) slot->driven = false;
        if (verdict == Verdict::over || count > 0) grant_locked(granted, spare);
    }
    wake(granted, spare, home);
    return verdict;
}

// ---- leases ------------------------------------------------------------------

asio::awaitable<void> PgPoolCore::wait_for_grant(const std::shared_ptr<PgWaiter>& waiter,
                                                 Clock::time_point deadline) {
    // The timer only wakes the waiter; the lock below decides. (Awaiting
    // both at once would resume the waiter only after the cancelled one
    // also came round its loop: two trips through a busy loop per grant.)
    asio::steady_timer timer(waiter->executor, deadline);
    timer.async_wait([weak = std::weak_ptr<PgWaiter>(waiter)](const boost::system::error_code& ec) {
        if (auto w = weak.lock(); w && !ec) w->signal.try_send(boost::system::error_code{});
    });
    co_await waiter->signal.async_receive(asio::as_tuple(asio::use_awaitable));
    timer.cancel();
    std::vector<std::shared_ptr<PgWaiter>> granted;
    bool spare = false;
    {
        std::lock_guard lock(mutex);
        if (waiter->granted) co_return;
        waiters.erase(std::find(waiters.begin(), waiters.end(), waiter));
        --(waiter->lease ? lease_waiters : statement_waiters);
        // A lease that gave up leaves a drain nobody needs.
        grant_locked(granted, spare);
    }
    wake(granted, spare, waiter->executor);
    throw AppError::from_database_error(kPoolTimedOut);
}

asio::awaitable<PgLease> PgPoolCore::acquire() {
    auto self = shared_from_this();
    // Waits, sockets and timers of the lease belong to the caller's worker.
    const auto executor = co_await asio::this_coro::executor;
    const auto started = Clock::now();
    const auto deadline = started + settings.acquire_timeout;

    std::shared_ptr<PgSlot> slot;
    std::shared_ptr<PgWaiter> waiter;
    {
        std::lock_guard lock(mutex);
        if (waiters.empty() && (slot = idle_locked())) {
            slot->leased = true;
        } else if (waiters.empty() && size < settings.max_connections && !drained_locked()) {
            ++size;  // a place of our own; filled below
        } else {
            waiter = std::make_shared<PgWaiter>(executor, true);
            waiters.push_back(waiter);
            ++lease_waiters;
            plan_drains_locked();
        }
    }
    if (waiter) {
        co_await wait_for_grant(waiter, deadline);
        slot = std::move(waiter->slot);
    }

    // From here on we hold a connection that its first statement tests, or
    // a place to open one.
    try {
        if (slot) {
            if (Clock::now() >= slot->conn->opened_at() + settings.max_lifetime) {
                slot->conn.reset();
                slot->conn = co_await open_connection(executor, url, settings, deadline);
            } else {
                slot->conn->mark_untested();
            }
        } else {
            slot = std::make_shared<PgSlot>(co_await open_connection(executor, url, settings, deadline));
            std::lock_guard lock(mutex);
            slot->leased = true;
            slots.push_back(slot);
        }
        slot->conn->attach(executor);
    } catch (...) {
        if (slot) {
            discard(slot);
        } else {
            release_place();
        }
        throw;
    }
    auto took = Clock::now() - started;
    if (took > settings.slow_acquire) {
        log_event(spdlog::level::warn,
                  "acquired connection, but time to acquire exceeded slow threshold (" +
                      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) + " ms)");
    }
    co_return PgLease(std::move(self), std::move(slot), deadline);
}

asio::awaitable<std::unique_ptr<PgConnection>> PgPoolCore::reopen(Clock::time_point deadline) {
    const auto executor = co_await asio::this_coro::executor;
    auto conn = co_await open_connection(executor, url, settings, deadline);
    conn->attach(executor);
    co_return conn;
}

void PgPoolCore::give_back(const std::shared_ptr<PgSlot>& slot) noexcept {
    // A connection left mid-statement or inside a transaction is closed: the
    // next task must not inherit either.
    PgConnection* conn = slot->conn.get();
    if (conn) conn->detach();
    const auto now = Clock::now();
    const bool keep = conn && conn->reusable() && !expired(conn->opened_at(), now);
    std::vector<std::shared_ptr<PgWaiter>> granted;
    bool spare = false;
    {
        std::lock_guard lock(mutex);
        slot->leased = false;
        if (keep) {
            slot->opened_at = conn->opened_at();
            slot->last_used = now;
            std::lock_guard own(slot->mutex);
            slot->needs_test = true;
        } else {
            drop_locked(slot);
        }
        grant_locked(granted, spare);
    }
    wake(granted, spare, executor);
}

// ---- upkeep ------------------------------------------------------------------

asio::awaitable<void> PgPoolCore::upkeep_once() {
    auto now = Clock::now();
    std::vector<std::shared_ptr<PgSlot>> closing;
    bool open_one = false;
    {
        std::lock_guard lock(mutex);
        for (std::size_t i = 0; i < slots.size();) {
            const auto& s = slots[i];
            const bool idle_long = now - s->last_used > settings.idle_timeout && size > settings.min_connections;
            if (s->idle() && (expired(s->opened_at, now) || idle_long)) {
                closing.push_back(s);
                drop_locked(closing.back());
            } else {
                ++i;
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
        add(co_await open_connection(executor, url, settings, Clock::now() + settings.acquire_timeout));
    } catch (const AppError&) {
        release_place();  // the server is away; try again at the next look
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

PgLease::PgLease(std::shared_ptr<detail::PgPoolCore> pool, std::shared_ptr<detail::PgSlot> slot,
                 std::chrono::steady_clock::time_point deadline)
    : pool_(std::move(pool)), slot_(std::move(slot)), deadline_(deadline) {}

PgLease::PgLease() = default;
PgLease::PgLease(PgLease&&) noexcept = default;

PgLease& PgLease::operator=(PgLease&& other) noexcept {
    if (this != &other) {
        give_back();
        pool_ = std::move(other.pool_);
        slot_ = std::move(other.slot_);
        deadline_ = other.deadline_;
    }
    return *this;
}

PgLease::~PgLease() { give_back(); }

PgLease::operator bool() const { return slot_ && slot_->conn; }

void PgLease::give_back() noexcept {
    if (pool_ && slot_) pool_->give_back(slot_);
    slot_.reset();
    pool_.reset();
}

boost::asio::awaitable<void> PgLease::reconnect() {
    slot_->conn.reset();
    slot_->conn = co_await pool_->reopen(deadline_);
}

boost::asio::awaitable<PgRows> PgLease::query(std::string_view sql, const SqlParams& params) {
    if (!*this) throw AppError::from_database_error("error communicating with database: connection is closed");
    if (!slot_->conn->tested()) {
        std::optional<PgRows> rows = co_await slot_->conn->query_after_test(sql, params);
        if (rows) co_return std::move(*rows);
        co_await reconnect();
    }
    co_return co_await slot_->conn->query(sql, params);
}

boost::asio::awaitable<PgRows> PgLease::execute_simple(std::string_view sql) {
    if (!*this) throw AppError::from_database_error("error communicating with database: connection is closed");
    // The simple path has no pipeline to carry the test: a ping goes first.
    if (!slot_->conn->tested()) {
        bool alive = co_await slot_->conn->ping();
        if (!alive) co_await reconnect();
    }
    co_return co_await slot_->conn->execute_simple(sql);
}

// ---- PgPool ---------------------------------------------------------------

boost::asio::awaitable<PgLease> PgPool::acquire() const { return core_->acquire(); }

boost::asio::awaitable<PgRows> PgPool::query(std::string sql, SqlParams params) const {
    if (detail::needs_own_connection(sql)) {
        PgLease lease = co_await core_->acquire();
        co_return co_await lease.query(sql, params);
    }
    co_return co_await core_->run_alone(sql, params);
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
    return static_cast<std::size_t>(
        std::count_if(core_->slots.begin(), core_->slots.end(), [](const auto& s) { return s->idle(); }));
}

const PgPoolSettings& PgPool::settings() const { return core_->settings; }

namespace {

boost::asio::awaitable<PgPool> open_pool(std::string url, PgPoolSettings settings) {
    if (settings.max_connections == 0) {
        throw AppError::from_database_error("error with configuration: the pool needs room for at least one connection");
    }
    settings.min_connections = std::min(settings.min_connections, settings.max_connections);
    settings.pipeline_depth = std::max<std::uint32_t>(settings.pipeline_depth, 1);
    auto executor = co_await boost::asio::this_coro::executor;
    auto core = std::make_shared<detail::PgPoolCore>(executor, std::move(url), settings);

    // The minimum opened before anything else, within the acquire timeout.
    {
        std::lock_guard lock(core->mutex);
        core->size = 1;
    }
    core->add(co_await detail::open_connection(executor, core->url, settings,
                                               std::chrono::steady_clock::now() + settings.acquire_timeout));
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
