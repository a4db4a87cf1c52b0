#pragma once

// One libpq connection driven without blocking the calling thread. Used by
// the pool; services reach connections only through the pool and its leases.

#include "db/log.hpp"
#include "db/postgres_pool.hpp"
#include "error/app_error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvi::db::detail {

inline constexpr const char* kPoolTimedOut = "pool timed out while waiting for an open connection";

// Statements prepared per connection; beyond this many, new texts run
// unnamed, so that statements built at run time cannot fill the server.
inline constexpr std::size_t kPreparedPerConnection = 100;

// One statement's messages on the wire and what has come back of them so far:
// [the hand-out test: an empty statement] [prepare, first use only] run,
// sync. The sync ends the statement's own implicit transaction, so that its
// failure touches no statement sent before or after it.
struct PgExchange {
    enum class Step : std::uint8_t { test, prepare, run, sync };
    Step steps[4] = {};
    std::uint8_t total = 0;
    std::uint8_t at = 0;
    bool test_passed = false;
    // The connection broke while it sat idle: no answer to the test, so
    // nothing after it ran.
    bool test_failed = false;
    // The server refused the prepared form as outdated; nothing ran.
    bool stale = false;
    // Answers out of step with the messages: the connection cannot go on.
    bool out_of_step = false;
    std::string text;        // the statement, kept while its fresh name is being prepared
    std::string fresh_name;  // set when this exchange prepares
    std::string run_name;    // the prepared name it runs by; empty when unnamed
    PgRows rows;
    std::optional<AppError> error;

    bool has_test() const { return total > 0 && steps[0] == Step::test; }
    bool done() const { return at == total; }
};

// One open server connection. Statements go out in libpq's pipeline mode, so
// that what belongs to one exchange (the hand-out test, preparing, running)
// travels in one round trip. A lease drives it alone (query, execute_simple);
// shared, many tasks' exchanges are in flight on it at once, each sent with
// send() and its answers fed to it with take() in the order they were sent.
class PgConnection {
public:
    PgConnection(pg_conn* conn, std::chrono::milliseconds statement_timeout);
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    // One statement on the extended protocol, prepared on first use and run by
    // name after. Throws AppError(DatabaseError).
    boost::asio::awaitable<PgRows> query(std::string_view sql, const SqlParams& params);

    // The same, with the hand-out test (an empty statement the server must answer)
    // sent in front of it. Nothing when the test failed: the connection broke
    // while idle, the statement was never run, and the connection is useless.
    boost::asio::awaitable<std::optional<PgRows>> query_after_test(std::string_view sql, const SqlParams& params);

    // The simple-query path: no parameters, several statements allowed.
    boost::asio::awaitable<PgRows> execute_simple(std::string_view sql);

    // One round trip to the server; false when the connection is unusable.
    boost::asio::awaitable<bool> ping();

    // Queues the exchange's messages and its sync, and starts sending them
    // (the rest goes out with flush()). False when libpq refused: the
    // connection is then unusable and ex.error says why. The values were
    // checked with check_values() before.
    bool send(PgExchange& ex, std::string_view sql, const SqlParams& params, bool test_first);
    // Feeds one return of PQgetResult (null included) to the exchange whose
    // answers come next.
    void take(PgExchange& ex, pg_result* result);
    // Sends what libpq still holds: 0 all sent, 1 some left, -1 failed.
    int flush_output();
    // Reads what the socket holds; false when the connection failed.
    bool read_input();
    // Whether the next result can be taken without waiting for input.
    bool answer_ready();
    pg_result* next_answer();
    int socket() const;
    bool failed() const;
    // The server connection is gone (rather than libpq refusing a message).
    bool lost() const;
    std::string failure_text() const;

    // Idle at the protocol level, outside any transaction, not broken.
    bool reusable() const;

    // Whether the connection has answered since it was last handed out.
    bool tested() const { return tested_; }
    void mark_untested() { tested_ = false; }

    // The socket's waits and the deadline timer of a lease live on the event
    // loop of the task holding the connection, from hand-out to give-back, so
    // that its statements never wake another worker. An idle connection belongs
    // to no loop: it may be closed anywhere, after any loop is gone.
    void attach(const boost::asio::any_io_executor& executor);
    void detach();

    std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }
    std::chrono::steady_clock::time_point last_used() const { return last_used_; }
    void touch() { last_used_ = std::chrono::steady_clock::now(); }

private:
    struct Watch;
    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    struct Plan {
        std::string name;
        bool ready = false;  // its prepare has been answered
    };

    boost::asio::awaitable<std::optional<PgRows>> exchange(std::string_view sql, const SqlParams& params,
                                                           bool test_first);
    void check_open();
    void bind_values(const SqlParams& params);
    void set_pipeline(bool on);
    boost::asio::awaitable<bool> flush();
    boost::asio::awaitable<void> wait(bool for_write);
    void arm_deadline();
    // True when the deadline fired while the statement ran.
    bool disarm_deadline();
    [[noreturn]] void fail_io();

    pg_conn* conn_;
    std::optional<boost::asio::posix::stream_descriptor> socket_;
    std::optional<boost::asio::steady_timer> timer_;
    std::shared_ptr<Watch> watch_;
    std::chrono::milliseconds statement_timeout_;
    bool broken_ = false;
    // Between sending and the last result: a task that left here (cancelled)
    // leaves the connection unusable for the next one.
    bool in_flight_ = false;
    bool tested_ = true;
    bool pipeline_ = false;
    std::uint64_t names_ = 0;
    std::unordered_map<std::string, Plan, StringHash, std::equal_to<>> prepared_;
    std::vector<std::string> texts_;
    std::vector<const char*> values_;
    std::chrono::steady_clock::time_point opened_at_;
    std::chrono::steady_clock::time_point last_used_;
};

// Refuses values libpq would send cut short (text with a NUL), before
// anything is sent. Throws AppError(DatabaseError).
void check_values(const SqlParams& params);

// "error communicating with database: statement timed out after N ms"
AppError statement_timed_out(std::chrono::milliseconds deadline);
// The I/O failure of a connection, in the words of the database layer.
AppError connection_failure(std::string_view libpq_message);

// Connects to `url` (already checked by check_postgres_url). While the server
// refuses, retries after short pauses until the deadline, then throws the
// time-out text; other failures throw their own text at once. The connection
// comes back attached to no loop.
boost::asio::awaitable<std::unique_ptr<PgConnection>> open_connection(
    const boost::asio::any_io_executor& executor, const std::string& url, const PgPoolSettings& settings,
    std::chrono::steady_clock::time_point deadline);

}  // namespace korvi::db::detail
