#pragma once

// One libpq connection driven without blocking the calling thread. Used by
// the pool; services reach connections only through a PgLease.

#include "db/log.hpp"
#include "db/postgres_pool.hpp"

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

// One open server connection; serves one task at a time. Statements go out in
// libpq's pipeline mode, so that what belongs to one exchange (the hand-out
// test, preparing, running) travels in one round trip.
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

    // Idle at the protocol level, outside any transaction, not broken.
    bool reusable() const;

    // Whether the connection has answered since it was last handed out.
    bool tested() const { return tested_; }
    void mark_untested() { tested_ = false; }

    // The socket's waits and the deadline timer live on the event loop of the
    // task holding the connection, from hand-out to give-back, so that its
    // statements never wake another worker. An idle connection belongs to no
    // loop: it may be closed anywhere, after any loop is gone.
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

    struct Reply;
    boost::asio::awaitable<std::optional<PgRows>> exchange(std::string_view sql, const SqlParams& params,
                                                           bool test_first);
    boost::asio::awaitable<Reply> send_and_collect(std::string_view sql, bool test_first, bool prepared_form);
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
    std::unordered_map<std::string, std::string, StringHash, std::equal_to<>> prepared_;
    std::vector<std::string> texts_;
    std::vector<const char*> values_;
    std::chrono::steady_clock::time_point opened_at_;
    std::chrono::steady_clock::time_point last_used_;
};

// Connects to `url` (already checked by check_postgres_url). While the server
// refuses, retries after short pauses until the deadline, then throws the
// time-out text; other failures throw their own text at once. The connection
// comes back attached to no loop.
boost::asio::awaitable<std::unique_ptr<PgConnection>> open_connection(
    const boost::asio::any_io_executor& executor, const std::string& url, const PgPoolSettings& settings,
    std::chrono::steady_clock::time_point deadline);

}  // namespace korvi::db::detail
