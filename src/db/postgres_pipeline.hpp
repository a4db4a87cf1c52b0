#pragma once

// The pool's connections and the lone statements of many tasks in flight on
// them. A connection is shared (statements of any task go onto its pipeline,
// each followed by its own sync, and its answers are read by one reader at a
// time) or leased (one task drives it alone, as for a transaction).

#include "db/postgres_connection.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace korvi::db::detail {

using PgClock = std::chrono::steady_clock;

// How long a drained connection's reader waits for the next statement before
// the connection goes idle (and the next statement after it carries the
// hand-out test): under load the next one comes within microseconds.
inline constexpr std::chrono::microseconds kReaderLinger{1000};
// A connection that has statements in flight and has not answered for this
// long is busy with a slow one: new statements go to another, even from the
// loop that reads it.
inline constexpr std::chrono::microseconds kSlowAnswer{1000};

// One task's statement on a shared connection, from sending to its answer.
// The reader fills the outcome, then signals; the task waits on its own loop.
struct PgPending {
    explicit PgPending(const boost::asio::any_io_executor& executor) : signal(executor, 1) {}
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> signal;
    PgExchange exchange;
    PgClock::time_point deadline;
    PgRows rows;
    std::optional<AppError> error;
    // Nothing of it ran (the connection broke while idle, or the server
    // refused an outdated prepared form): it may be sent again.
    bool resend = false;
};

// The reader of one shared connection's answers for one busy spell, on the
// loop of the task whose statement began it. Its waits, its deadline timer
// and its write waits run on its strand.
struct PgReader {
    PgReader(const boost::asio::any_io_executor& executor, int socket);
    // Ends its waits and closes its socket; on the strand.
    void close();

    boost::asio::strand<boost::asio::any_io_executor> strand;
    // A duplicate of libpq's socket: libpq may close its own when the
    // connection fails, and the number must not reach whoever gets it next.
    boost::asio::posix::stream_descriptor socket;
    boost::asio::steady_timer timer;
    // Under the slot's mutex:
    bool stopped = false;
    bool writing = false;  // a wait for room to send is armed
    bool timed_out = false;
    // Drained, the reader stays a little while for the next statements
    // before it lets the connection go idle.
    bool lingering = false;
    PgClock::time_point linger_until;
};

// One connection of the pool.
struct PgSlot : std::enable_shared_from_this<PgSlot> {
    explicit PgSlot(std::unique_ptr<PgConnection> connection);

    // ---- under the pool's lock
    std::size_t load = 0;     // statements given to it and not yet answered
    bool leased = false;      // one task holds it alone
    bool draining = false;    // a lease waits for it: no new statements
    bool driven = false;      // a reader takes its answers
    bool gone = false;        // dropped from the pool
    boost::asio::any_io_executor home;  // the reader's loop, while driven
    PgClock::time_point opened_at;
    PgClock::time_point last_used;
    PgClock::time_point last_answer;  // or when its first statement in flight went out

    bool idle() const { return !leased && !driven && !gone && load == 0; }

    // ---- under `mutex` while shared; the lease's alone while leased
    std::mutex mutex;
    std::unique_ptr<PgConnection> conn;
    std::deque<std::shared_ptr<PgPending>> in_flight;  // in the order sent
    bool closed = false;
    // Statements sent while others are in flight wait in the socket until
    // the sender's loop has gone round, then leave together.
    bool corked = false;
    // The next statement carries the hand-out test: the connection has sat
    // idle since its last answer.
    bool needs_test = false;
    // The reader's own (its loop's) while the busy spell lasts: an I/O object
    // must never outlive the loop it belongs to.
    std::weak_ptr<PgReader> reader;

    enum class Sent { ok, closed, refused };
    // Puts the statement onto the pipeline (the hand-out test ahead of it
    // after an idle spell). `closed`: the connection was dropped, nothing was
    // sent; `refused`: libpq refused, the connection is closed now and the
    // statement's outcome says what happened.
    Sent send(const std::shared_ptr<PgPending>& pending, std::string_view sql, const SqlParams& params,
              std::chrono::milliseconds statement_timeout, const boost::asio::any_io_executor& executor);

    // The reader for a busy spell that begins, on `executor`.
    std::shared_ptr<PgReader> start_reader(const boost::asio::any_io_executor& executor);

    struct Answers {
        std::vector<std::shared_ptr<PgPending>> done;  // outcomes filled, in order
        bool broken = false;                           // the connection is closed now
    };
    // Reads what has arrived and settles the statements it completes; on a
    // broken connection every statement in flight. On the reader's strand.
    Answers collect(PgReader& reader, std::chrono::milliseconds statement_timeout);

    // Ends the busy spell (under the pool's lock too): the next statement
    // starts a new reader and carries the hand-out test.
    void stop_reader();
    // The pipeline drained (under the pool's lock too): the reader lingers
    // until `until`, or stops at once when `now` is past it. True: stopped.
    bool linger_or_stop(PgClock::time_point now, PgClock::time_point until);
    // Makes a lingering reader look at the pool again at once.
    void wake_reader();
    // The reader's loop went away under it: the connection is given up, and
    // the statements in flight get their failure (to be signalled).
    std::vector<std::shared_ptr<PgPending>> abandon();

    // Sends what libpq still holds when the socket has room; on the reader's strand.
    void flush_when_writable(const std::shared_ptr<PgReader>& reader);
    // Fails the statements in flight once the oldest has waited past its
    // deadline; on the reader's strand.
    void watch_deadline(const std::shared_ptr<PgReader>& reader, std::chrono::milliseconds statement_timeout);

private:
    void arm_deadline(const std::shared_ptr<PgReader>& reader, PgClock::time_point at,
                      std::chrono::milliseconds statement_timeout);
};

}  // namespace korvi::db::detail
