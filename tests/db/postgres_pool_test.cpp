#include "config/env.hpp"
#include "db/postgres_pool.hpp"
#include "db/postgres_transaction.hpp"
#include "error/app_error.hpp"
#include "postgres_test_util.hpp"
#include "support/closed_port.hpp"
#include "support/postgres_cluster.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using korvi::AppError;
using korvi::test::PostgresCluster;
using namespace korvi::db;
using korvi::db::testing::AsyncRunner;
using korvi::db::testing::CapturedLog;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

namespace {

// The message of the AppError that `f` throws; fails the test when none.
template <class F>
std::string failure_of(F&& f) {
    try {
        f();
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::DatabaseError) << e.message();
        return e.message();
    }
    ADD_FAILURE() << "no AppError thrown";
    return {};
}

// A socket bound to a free loopback port; `port` gets the port.
int bound_loopback_socket(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

PgPoolSettings quick(std::uint32_t max, milliseconds acquire_timeout = milliseconds(2000)) {
    PgPoolSettings s;
    s.max_connections = max;
    s.acquire_timeout = acquire_timeout;
    return s;
}

// The backend running a statement whose text holds `marker`, once it runs.
std::string backend_running(PostgresCluster& pg, const std::string& marker) {
    for (int i = 0; i < 1000; ++i) {
        std::string pid = pg.query_value(pg.admin_url(), "SELECT pid FROM pg_stat_activity WHERE state = 'active' AND "
                                                         "pid <> pg_backend_pid() AND query LIKE '%" + marker + "%'");
        if (!pid.empty()) return pid;
        std::this_thread::sleep_for(milliseconds(10));
    }
    ADD_FAILURE() << "no backend runs " << marker;
    return "0";
}

// Every connection of the pool open and idle.
void open_all(AsyncRunner& runner, const PgPool& pool) {
    runner.run([&]() -> asio::awaitable<void> {
        std::vector<PgLease> leases;
        for (std::uint32_t i = 0; i < pool.settings().max_connections; ++i) leases.push_back(co_await pool.acquire());
    });
    ASSERT_EQ(pool.idle_connections(), pool.settings().max_connections);
}

// The pool answers statements again, within its maximum of connections.
void expect_served(AsyncRunner& runner, const PgPool& pool) {
    for (std::int64_t i = 0; i < 4; ++i) {
        EXPECT_EQ(runner.run([&] { return pool.query("SELECT $1::int", params(i)); }).text(0, 0), std::to_string(i));
    }
    EXPECT_LE(pool.open_connections(), pool.settings().max_connections);
}

asio::awaitable<void> sleep_for(milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Forwards connections to the database server and counts the client's turns:
// how often the client starts sending after the server has spoken (or at the
// start). Each turn is one round trip a task waits for. Frozen, it forwards
// nothing either way, as a server that stopped would answer nothing.
class LoopbackProxy {
public:
    explicit LoopbackProxy(int target_port) : target_port_(target_port) {
        listener_ = bound_loopback_socket(port_);
        ::listen(listener_, 8);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~LoopbackProxy() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        for (auto& t : pumps_) t.join();
        ::close(listener_);
    }
    int port() const { return port_; }
    int turns() const { return turns_; }
    void reset() { turns_ = 0; }
    void freeze(bool on) { frozen_ = on; }
    // `url` of the database server with the proxy's port in place of the server's.
    std::string url_through(std::string url) const {
        const std::string from = ":" + std::to_string(target_port_) + "/";
        return url.replace(url.find(from), from.size(), ":" + std::to_string(port_) + "/");
    }

private:
    void accept_loop() {
        for (;;) {
            int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            int server = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(static_cast<std::uint16_t>(target_port_));
            if (::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                ::close(server);
                ::close(client);
                continue;
            }
            pumps_.emplace_back([this, client, server] { pump(client, server); });
        }
    }
    void pump(int client, int server) {
        bool server_spoke_last = true;
        char buf[16384];
        while (!stop_) {
            if (frozen_) {
                std::this_thread::sleep_for(milliseconds(5));
                continue;
            }
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(fds, 2, 50) <= 0) continue;
            bool closed = false;
            for (int i = 0; i < 2 && !closed; ++i) {
                if (fds[i].revents == 0) continue;
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    closed = true;
                    break;
                }
                const bool from_client = i == 0;
                if (from_client && server_spoke_last) ++turns_;
                server_spoke_last = !from_client;
                for (ssize_t sent = 0; sent < n;) {
                    ssize_t w = ::write(fds[1 - i].fd, buf + sent, static_cast<std::size_t>(n - sent));
                    if (w <= 0) {
                        closed = true;
                        break;
                    }
                    sent += w;
                }
            }
            if (closed) break;
        }
        ::close(client);
        ::close(server);
    }

    int target_port_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> frozen_{false};
    std::atomic<int> turns_{0};
    std::thread acceptor_;
    std::vector<std::thread> pumps_;  // touched by the acceptor only, until it has joined
};

}  // namespace

TEST(PostgresUrlTest, MalformedUrlsFailAtOnceWithoutShowingThePassword) {
    struct Case { const char* url; const char* why; };
    const Case cases[] = {
        {"", "empty: libpq would fall back to local defaults"},
        {"this is not a url", "blanks and no colon"},
        {"host=127.0.0.1 dbname=x password=s3cretpw", "key=value form"},
        {"mysql://u:s3cretpw@127.0.0.1/db", "another scheme"},
        {"postgres://u:s3cretpw@127.0.0.1:5432/db?bogus=1", "unknown parameter"},
        {"postgres://u:s3cret%zzpw@127.0.0.1/db", "bad percent escape in the password"},
        {"postgres://u:s3cretpw@[::1/db", "unclosed IPv6 bracket"},
        {"postgres://u@127.0.0.1/db?password=s3cretpw&x=%zz", "bad escape after a password parameter"},
        {"postgres://u:s3cret pw@127.0.0.1/db", "blank inside"},
    };
    for (const auto& c : cases) {
        std::string message = failure_of([&] { check_postgres_url(c.url); });
        EXPECT_EQ(message.rfind("error with configuration: ", 0), 0u) << c.why << ": " << message;
        EXPECT_EQ(message.find("s3cret"), std::string::npos) << c.why << ": " << message;
    }
    EXPECT_NO_THROW(check_postgres_url("postgresql://u:pw@127.0.0.1:5432/db?sslmode=disable"));
    EXPECT_NO_THROW(check_postgres_url("postgres://127.0.0.1/db"));
}

TEST(PostgresUrlTest, RedactionMasksEveryPasswordAndNothingElse) {
    EXPECT_EQ(redact_postgres_url("postgres://pw:pw@127.0.0.1:5/db"), "postgres://pw:********@127.0.0.1:5/db");
    EXPECT_EQ(redact_postgres_url("postgresql://u@h/db?sslmode=disable&password=x%40y"),
              "postgresql://u@h/db?sslmode=disable&password=********");
    EXPECT_EQ(redact_postgres_url("postgres://u@h/db"), "postgres://u@h/db");
}

TEST(PostgresPoolTest, ConnectFailuresCarryTheirTexts) {
    KORVI_REQUIRE_POSTGRES(pg);
    AsyncRunner runner(4);
    std::string wrong_password = "postgres://postgres:not-the-password@127.0.0.1:" + std::to_string(pg.port()) + "/postgres";
    struct Case { std::string url; std::string expected; };
    const Case cases[] = {
        {wrong_password, "error returned from database: password authentication failed for user \"postgres\""},
        {pg.url_for("no_such_db"), "error returned from database: database \"no_such_db\" does not exist"},
        {"postgres://u:pw@127.0.0.1:abc/db",
         "error with configuration: invalid integer value \"abc\" for connection option \"port\""},
    };
    for (const auto& c : cases) {
        auto started = Clock::now();
        std::string message = failure_of([&] { runner.run([&] { return open_postgres_pool(c.url, quick(2)); }); });
        EXPECT_EQ(message, c.expected);
        EXPECT_EQ(message.find("not-the-password"), std::string::npos);
        EXPECT_LT(Clock::now() - started, milliseconds(1500)) << "a rejection is final, not retried";
    }
}

TEST(PostgresPoolTest, APeerThatIsNoDatabaseServerBreaksTheProtocol) {
    // A loopback listener that answers like a web server.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    ::listen(listener, 4);
    std::thread peer([listener] {
        for (int i = 0; i < 2; ++i) {  // libpq may retry once without TLS
            int c = ::accept(listener, nullptr, nullptr);
            if (c < 0) return;
            const char reply[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
            (void)!::write(c, reply, sizeof reply - 1);
            ::shutdown(c, SHUT_WR);
            char buf[256];
            while (::read(c, buf, sizeof buf) > 0) {
            }
            ::close(c);
        }
    });
    AsyncRunner runner(4);
    std::string url = "postgres://u:pw@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/db?sslmode=disable";
    std::string message = failure_of([&] { runner.run([&] { return open_postgres_pool(url, quick(1)); }); });
    EXPECT_EQ(message.rfind("encountered unexpected or invalid data: ", 0), 0u) << message;
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    peer.join();
}

TEST(PostgresPoolTest, NoServerListeningTimesOutAfterTheAcquireTimeout) {
    AsyncRunner runner(4);
    korvi::test::ClosedPort closed;
    std::string url = "postgres://u:pw@127.0.0.1:" + std::to_string(closed.port()) + "/db";
    auto started = Clock::now();
    std::string message = failure_of([&] { runner.run([&] { return connect_postgres(url); }); });
    auto took = Clock::now() - started;
    EXPECT_EQ(message, "pool timed out while waiting for an open connection");
    EXPECT_GT(took, milliseconds(7500));
    EXPECT_LT(took, milliseconds(11000));
}

TEST(PostgresPoolTest, QueriesBindEveryParameterKindAsText) {
    KORVI_REQUIRE_POSTGRES(pg);
    AsyncRunner runner(4);
    PgPool pool = runner.run([&] { return open_postgres_pool(pg.create_database(), quick(2)); });

    PgRows rows = runner.run([&] {
        return pool.query("SELECT $1::bool AS b, $2::int8 AS i, $3::float8 AS d, $4::text AS t, $5::text AS n, "
                          "$6::int8 AS neg, $7 AS untyped",
                          {true, std::int64_t{9007199254740993}, 0.1, std::string("it's \"quoted\" é"),
                           std::monostate{}, std::int64_t{-5}, std::string("plain")});
    });
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.columns(), (std::vector<std::string>{"b", "i", "d", "t", "n", "neg", "untyped"}));
    EXPECT_EQ(rows.text(0, 0), "t");
    EXPECT_EQ(rows.type_oid(0), 16u);
    EXPECT_EQ(rows.text(0, 1), "9007199254740993");
    EXPECT_EQ(rows.type_oid(1), 20u);
    EXPECT_EQ(rows.text(0, 2), "0.1");
    EXPECT_EQ(rows.text(0, 3), "it's \"quoted\" é");
    EXPECT_TRUE(rows.is_null(0, 4));
    EXPECT_EQ(rows.text(0, 5), "-5");
    EXPECT_EQ(rows.type_oid(6), 25u);
    EXPECT_EQ(rows.column_index("t"), 3u);
    EXPECT_EQ(rows.column_index("T"), std::nullopt);

    runner.run([&] { return pool.query("CREATE TABLE t (v int)"); });
    PgRows inserted = runner.run([&] { return pool.query("INSERT INTO t SELECT generate_series(1, 3)"); });
    EXPECT_EQ(inserted.rows_affected(), 3);
    PgRows updated = runner.run([&] { return pool.query("UPDATE t SET v = v + 1 WHERE v > $1", {std::int64_t{1}}); });
    EXPECT_EQ(updated.rows_affected(), 2);
}

TEST(PostgresPoolTest, StatementFailuresKeepTheConnectionUsable) {
    KORVI_REQUIRE_POSTGRES(pg);
    AsyncRunner runner(4);
    PgPool pool = runner.run([&] { return open_postgres_pool(pg.create_database(), quick(1)); });

    struct Case {
        std::string sql;
        SqlParams params;
        std::string text;
    };
    const std::vector<Case> cases = {
        // Refused when prepared...
        {"SELECT * FROM missing_table", {}, "error returned from database: relation \"missing_table\" does not exist"},
        // ...and when run after a good prepare.
        {"SELECT $1::int", {std::string("x")}, "error returned from database: invalid input syntax for type integer: \"x\""},
        // A text parameter with a NUL would be cut short by libpq: refused before sending.
        {"SELECT $1::text", {std::string("a\0b", 3)}, "error occurred while encoding a value: text contains a NUL character"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        // First use, use again (prepared by then where the server took it),
        // and as a later statement of a lease, behind the hand-out test.
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(failure_of([&] { runner.run([&] { return pool.query(c.sql, c.params); }); }), c.text);
        }
        EXPECT_EQ(failure_of([&] {
                      runner.run([&]() -> asio::awaitable<void> {
                          PgLease lease = co_await pool.acquire();
                          co_await lease.query("SELECT 1");
                          co_await lease.query(c.sql, c.params);
                      });
                  }),
                  c.text);
    }
    PgRows rows = runner.run([&] { return pool.query("SELECT $1::int + 1 AS two", params(std::int64_t{1})); });
    EXPECT_EQ(rows.text(0, 0), "2");
    EXPECT_EQ(pool.open_connections(), 1u);
}

TEST(PostgresPoolTest, PreparedStatementsFollowTableChangesAndStayBounded) {
    KORVI_REQUIRE_POSTGRES(pg);
    AsyncRunner runner(4);
    std::string url = pg.create_database();
    PgPool pool = runner.run([&] { return open_postgres_pool(url, quick(1)); });
    auto columns = [&] { return runner.run([&] { return pool.query("SELECT * FROM t"); }).columns().size(); };

    pg.execute(url, "CREATE TABLE t (a int)");
    EXPECT_EQ(columns(), 1u);
    // Another program alters the table under the prepared statement.
    pg.execute(url, "ALTER TABLE t ADD COLUMN b int");
    EXPECT_EQ(columns(), 2u);
    // Inside a transaction the refusal cannot be undone: it fails with the
    // server's text, and the next use prepares anew.
    pg.execute(url, "ALTER TABLE t ADD COLUMN c int");
    EXPECT_EQ(failure_of([&] {
                  runner.run([&]() -> asio::awaitable<void> {
                      PgLease lease = co_await pool.acquire();
                      co_await lease.query("BEGIN");
                      co_await lease.query("SELECT * FROM t");
                  });
              }),
              "error returned from database: cached plan must not change result type");
    EXPECT_EQ(columns(), 3u);

    // Statements made up at run time do not pile up on the server.
    for (int i = 0; i < 150; ++i) {
        std::string sql = "SELECT " + std::to_string(i) + " + $1::int";
        ASSERT_EQ(runner.run([&] { return pool.query(sql, params(std::int64_t{1})); }).text(0, 0),
                  std::to_string(i + 1));
    }
    std::string held = runner.run([&] { return pool.query("SELECT count(*) FROM pg_prepared_statements"); })
                           .text(0, 0)
                           .data();
    EXPECT_LE(std::stoi(held), 100);
    EXPECT_GE(std::stoi(held), 50);
}

TEST(PostgresPoolTest, NeverOpensMoreThanTheMaximum) {
    KORVI_REQUIRE_POSTGRES(pg);
    AsyncRunner runner(6);
    std::string url = pg.create_database();
    PgPool pool = runner.run([&] { return open_postgres_pool(url, quick(3, milliseconds(8000))); });

    std::atomic<int> busy{0}, most{0};
    std::vector<std::future<void>> tasks;
    for (int i = 0; i < 12; ++i) {
        tasks.push_back(asio::co_spawn(
            runner.io(),
            [&]() -> asio::awaitable<void> {
                PgLease lease = co_await pool.acquire();
                int now = ++busy;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                co_await lease.query("SELECT pg_sleep(0.05)");
                --busy;
            },
            asio::use_future));
    }
    for (auto& t : tasks) t.get();
    EXPECT_EQ(most.load(), 3);
    EXPECT_LE(pool.open_connections(), 3u);
    std::string count = pg.query_value(
        pg.admin_url(), "SELECT count(*) FROM pg_stat_activity WHERE datname = '" +
                            korvi::test::PostgresCluster::database_name(url) + "'");
    EXPECT_LE(std::stoi(count), 3);
}

TEST(PostgresPoolTest, WaitersAreServedInArrivalOrderAndGiveUpAtTheTimeout) {
    KORVI_REQUIRE_POSTGRES(pg);
    AsyncRunner runner(4);
    PgPool pool = runner.run([&] { return open_postgres_pool(pg.create_database(), quick(1, milliseconds(3000))); });

    std::promise<void> held;
    std::atomic<bool> release{false};
    auto holder = asio::co_spawn(
        runner.io(),
        [&]() -> asio::awaitable<void> {
            PgLease lease = co_await pool.acquire();
            held.set_value();
            while (!release) {
                co_await sleep_for(milliseconds(10));
            }
        },
        asio::use_future);
    held.get_future().wait();

    std::mutex m;
    std::vector<int> order;
    std::vector<std::future<void>> waiters;
    for (int i = 0; i < 5; ++i) {
        waiters.push_back(asio::co_spawn(
            runner.io(),
            [&, i]() -> asio::awaitable<void> {
                PgLease lease = co_await pool.acquire();
                co_await lease.query("SELECT 1");
                std::lock_guard lock(m);
                order.push_back(i);
            },
            asio::use_future));
        std::this_thread::sleep_for(milliseconds(30));  // a clear arrival order
    }
    release = true;
    holder.get();
    for (auto& w : waiters) w.get();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));

    // One that waits past the acquire timeout gets the time-out text.
    PgPool short_pool = runner.run([&] { return open_postgres_pool(pg.create_database(), quick(1, milliseconds(300))); });
    PgLease kept = runner.run([&] { return short_pool.acquire(); });
    auto started = Clock::now();
    EXPECT_EQ(failure_of([&] { runner.run([&] { return short_pool.query("SELECT 1"); }); }),
              "pool timed out while waiting for an open connection");
    EXPECT_GE(Clock::now() - started, milliseconds(300));
    kept = PgLease();
    EXPECT_EQ(runner.run([&] { return short_pool.query("SELECT 2"); }).text(0, 0), "2");
}

TEST(PostgresPoolTest, ABrokenIdleConnectionIsReplacedBeforeHandOut) {
    KORVI_REQUIRE_POSTGRES(pg);
    AsyncRunner runner(4);
    std::string url = pg.create_database();
    pg.execute(url, "CREATE TABLE t (v int)");
    PgPool pool = runner.run([&] { return open_postgres_pool(url, quick(2)); });
    auto pid = [&] { return std::string(runner.run([&] { return pool.query("SELECT pg_backend_pid()"); }).text(0, 0)); };

    // Each way a task's first statement reaches the connection.
    struct Case {
        const char* name;
        std::function<asio::awaitable<std::string>()> first_use;
    };
    const std::vector<Case> cases = {
        {"a statement prepared before", [&]() -> asio::awaitable<std::string> {
             co_return std::string((co_await pool.query("SELECT pg_backend_pid()")).text(0, 0));
         }},
        {"a transaction of a lease", [&]() -> asio::awaitable<std::string> {
             PgLease lease = co_await pool.acquire();
             co_await lease.query("BEGIN");
             co_await lease.query("INSERT INTO t VALUES (1)");
             PgRows rows = co_await lease.query("SELECT pg_backend_pid()");
             co_await lease.query("COMMIT");
             co_return std::string(rows.text(0, 0));
         }},
        {"the simple-query path", [&]() -> asio::awaitable<std::string> {
             co_return std::string((co_await pool.execute_simple("SELECT pg_backend_pid()")).text(0, 0));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string before = pid();
        pg.execute(pg.admin_url(), "SELECT pg_terminate_backend(" + before + ")");
        std::this_thread::sleep_for(milliseconds(100));
        std::string after = runner.run(c.first_use);
        EXPECT_NE(after, before);
        EXPECT_EQ(pool.open_connections(), 1u);
    }
    EXPECT_EQ(pg.query_value(url, "SELECT count(*) FROM t"), "1");

    // Several tasks' statements at once behind the one test: none of them
    // ran, so each goes again on a fresh connection.
    std::string before = pid();
    pg.execute(pg.admin_url(), "SELECT pg_terminate_backend(" + before + ")");
    std::this_thread::sleep_for(milliseconds(100));
    std::vector<std::future<PgRows>> many;
    for (int i = 0; i < 6; ++i) {
        many.push_back(asio::co_spawn(runner.io(), pool.query("INSERT INTO t VALUES (2) RETURNING pg_backend_pid()"),
                                      asio::use_future));
    }
    for (auto& f : many) EXPECT_NE(std::string(f.get().text(0, 0)), before);
    EXPECT_EQ(pg.query_value(url, "SELECT count(*) FROM t WHERE v = 2"), "6");
}

TEST(PostgresPoolTest, AHandOutAddsNoRoundTripToItsFirstStatement) {
    KORVI_REQUIRE_POSTGRES(pg);
    AsyncRunner runner(2);
    LoopbackProxy proxy(pg.port());
    std::string url = proxy.url_through(pg.create_database());
    PgPool pool = runner.run([&] { return open_postgres_pool(url, quick(1)); });

    // Every lease below is a fresh hand-out, so each first statement carries
    // the test of the connection.
    struct Case {
        const char* name;
        std::function<asio::awaitable<void>()> run;
        int turns;
    };
    const std::vector<Case> cases = {
        {"a statement prepared on its first use", [&]() -> asio::awaitable<void> {
             co_await pool.query("SELECT $1::int", params(std::int64_t{1}));
         }, 1},
        {"the same statement run by name", [&]() -> asio::awaitable<void> {
             co_await pool.query("SELECT $1::int", params(std::int64_t{2}));
         }, 1},
        {"a transaction: one turn per statement", [&]() -> asio::awaitable<void> {
             PgLease lease = co_await pool.acquire();
             co_await lease.query("BEGIN");
             co_await lease.query("SELECT $1::int", params(std::int64_t{3}));
             co_await lease.query("COMMIT");
         }, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        proxy.reset();
        runner.run(c.run);
        EXPECT_EQ(proxy.turns(), c.turns);
    }
}

TEST(PostgresPoolTest, AFrozenServerFailsTheStatementAtItsDeadline) {
    KORVI_REQUIRE_POSTGRES(pg);
    AsyncRunner runner(4);
    PgPoolSettings settings = quick(1);
    settings.statement_timeout = milliseconds(300);
    PgPool pool = runner.run([&] { return open_postgres_pool(pg.create_database(), settings); });
    auto pid = [&] { return std::string(runner.run([&] { return pool.query("SELECT pg_backend_pid()"); }).text(0, 0)); };

    // Each case freezes the server at its own point; the deadline also
    // holds for the hand-out test that travels with a first statement.
    using Freeze = std::function<void()>;
    struct Case {
        const char* name;
        std::function<asio::awaitable<void>(Freeze)> run;
    };
    const std::vector<Case> cases = {
        {"a task's first statement", [&](Freeze freeze) -> asio::awaitable<void> {
             freeze();
             co_await pool.query("SELECT 1");
         }},
        {"a later statement of a lease", [&](Freeze freeze) -> asio::awaitable<void> {
             PgLease lease = co_await pool.acquire();
             co_await lease.query("SELECT 1");
             freeze();
             co_await lease.query("SELECT 2");
         }},
        // (Its hand-out test is a ping of its own, which a fresh connection
        // replaces like any failed test: frozen after it.)
        {"the simple-query path", [&](Freeze freeze) -> asio::awaitable<void> {
             PgLease lease = co_await pool.acquire();
             co_await lease.execute_simple("SELECT 1");
             freeze();
             co_await lease.execute_simple("SELECT 2");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string before = pid();
        std::optional<korvi::test::FrozenProcesses> frozen;
        Freeze freeze = [&] { frozen.emplace(std::vector<int>{std::stoi(before)}); };
        auto started = Clock::now();
        std::string message = failure_of([&] { runner.run([&] { return c.run(freeze); }); });
        frozen.reset();
        auto took = Clock::now() - started;
        EXPECT_EQ(message, "error communicating with database: statement timed out after 300 ms");
        EXPECT_GE(took, milliseconds(300));
        EXPECT_LT(took, milliseconds(5000));
        // The connection was closed, not reused; the next task gets a fresh one.
        EXPECT_NE(pid(), before);
        EXPECT_EQ(pool.open_connections(), 1u);
    }
}

// A stream reset by its client cancels the handler (terminal cancellation)
// wherever it waits on the pool.
TEST(PostgresPoolTest, ACancelledTaskLeavesNeitherAHalfAnsweredConnectionNorAPlaceInTheQueue) {
    KORVI_REQUIRE_POSTGRES(pg);
    AsyncRunner runner(1);  // one thread: the signal is emitted where the task runs
    PgPool pool = runner.run([&] { return open_postgres_pool(pg.create_database(), quick(1)); });
    auto pid = [&] { return std::string(runner.run([&] { return pool.query("SELECT pg_backend_pid()"); }).text(0, 0)); };
    auto cancel_after = [&](asio::cancellation_signal& signal, milliseconds delay) {
        std::this_thread::sleep_for(delay);
        asio::post(runner.io(), [&] { signal.emit(asio::cancellation_type::terminal); });
    };

    // In the middle of a statement: a lone one's answer is read and dropped
    // when it comes, and the shared connection goes on with the next task's
    // statement; a lease's connection is closed, not handed on with the
    // answer still to come.
    struct Case {
        const char* name;
        std::function<asio::awaitable<void>()> run;
        bool same_connection;
    };
    const std::vector<Case> cases = {
        {"a lone statement", [&]() -> asio::awaitable<void> { co_await pool.query("SELECT pg_sleep(2)"); }, true},
        {"a lease's statement", [&]() -> asio::awaitable<void> {
             PgLease lease = co_await pool.acquire();
             co_await lease.query("SELECT pg_sleep(2)");
         }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = pid();
        asio::cancellation_signal mid_statement;
        auto sleeping = asio::co_spawn(runner.io(), c.run, asio::bind_cancellation_slot(mid_statement.slot(), asio::use_future));
        cancel_after(mid_statement, milliseconds(200));
        EXPECT_ANY_THROW(sleeping.get());
        EXPECT_EQ(pg.query_value(pg.admin_url(), "SELECT count(*) FROM pg_stat_activity WHERE pid = " + before +
                                                     " AND query = 'SELECT pg_sleep(2)' AND state = 'active'"),
                  "1")
            << "the task returned before the statement's answer";
        EXPECT_EQ(runner.run([&] { return pool.query("SELECT 42"); }).text(0, 0), "42");
        EXPECT_EQ(pid() == before, c.same_connection);
        EXPECT_EQ(pool.open_connections(), 1u);
    }

    // While waiting for a connection: the next waiter gets it at once.
    PgLease held = runner.run([&] { return pool.acquire(); });
    asio::cancellation_signal queued;
    auto gave_up = asio::co_spawn(
        runner.io(), [&]() -> asio::awaitable<void> { co_await pool.query("SELECT 1"); },
        asio::bind_cancellation_slot(queued.slot(), asio::use_future));
    cancel_after(queued, milliseconds(100));
    EXPECT_ANY_THROW(gave_up.get());
    auto next = asio::co_spawn(
        runner.io(), [&]() -> asio::awaitable<std::string> {
            co_return std::string((co_await pool.query("SELECT 7")).text(0, 0));
        },
        asio::use_future);
    std::this_thread::sleep_for(milliseconds(50));
    auto started = Clock::now();
    asio::post(runner.io(), [&] { held = PgLease(); });
    EXPECT_EQ(next.get(), "7");
    EXPECT_LT(Clock::now() - started, milliseconds(1000));
    EXPECT_EQ(pool.open_connections(), 1u);
}

TEST(PostgresPoolTest, AConnectionLeftInATransactionIsClosedNotReused) {
    KORVI_REQUIRE_POSTGRES(pg);
    AsyncRunner runner(4);
    std::string url = pg.create_database();
    PgPool pool = runner.run([&] { return open_postgres_pool(url, quick(1)); });
    runner.run([&] { return pool.query("CREATE TABLE t (v int)"); });

    runner.run([&]() -> asio::awaitable<void> {
        PgLease lease = co_await pool.acquire();
        co_await lease.query("BEGIN");
        co_await lease.query("INSERT INTO t VALUES (1)");
        // dropped without COMMIT, as when a service throws halfway
    });
    EXPECT_EQ(runner.run([&] { return pool.query("SELECT count(*) FROM t"); }).text(0, 0), "0");
    // The next task is not inside the abandoned transaction: its write is seen by others at once.
    runner.run([&] { return pool.query("INSERT INTO t VALUES (5)"); });
    EXPECT_EQ(pg.query_value(url, "SELECT count(*) FROM t WHERE v = 5"), "1");

    // A committed transaction keeps its connection.
    std::string pid = runner.run([&] { return pool.query("SELECT pg_backend_pid()"); }).text(0, 0).data();
    runner.run([&]() -> asio::awaitable<void> {
        PgLease lease = co_await pool.acquire();
        co_await lease.query("BEGIN");
        co_await lease.query("INSERT INTO t VALUES (2)");
        co_await lease.query("COMMIT");
    });
    EXPECT_EQ(std::string(runner.run([&] { return pool.query("SELECT pg_backend_pid()"); }).text(0, 0)), pid);
}

TEST(PostgresPoolTest, IdleConnectionsAboveTheMinimumAreClosed) {
    KORVI_REQUIRE_POSTGRES(pg);
    AsyncRunner runner(4);
    PgPoolSettings settings = quick(3);
    settings.idle_timeout = milliseconds(200);
    PgPool pool = runner.run([&] { return open_postgres_pool(pg.create_database(), settings); });

    runner.run([&]() -> asio::awaitable<void> {
        PgLease a = co_await pool.acquire();
        PgLease b = co_await pool.acquire();
        PgLease c = co_await pool.acquire();
    });
    EXPECT_EQ(pool.open_connections(), 3u);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (pool.open_connections() > 1 && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(pool.open_connections(), 1u) << "one connection always stays open";
    EXPECT_EQ(runner.run([&] { return pool.query("SELECT 3"); }).text(0, 0), "3");
}

TEST(PostgresPoolTest, ConnectTakesTheMaximumFromTheConfigurationAndBuildsIndependentPools) {
    KORVI_REQUIRE_POSTGRES(pg);
    AsyncRunner runner(4);
    std::string url = pg.create_database();
    korvi::config::set_env("POSTGRES_MAX_CONNECTIONS", "1");
    PgPool a = runner.run([&] { return connect_postgres(url); });
    korvi::config::set_env("POSTGRES_MAX_CONNECTIONS", "4");
    PgPool b = runner.run([&] { return connect_postgres(url); });
    korvi::config::unset_env("POSTGRES_MAX_CONNECTIONS");

    EXPECT_EQ(a.settings().max_connections, 1u);
    EXPECT_EQ(b.settings().max_connections, 4u);
    EXPECT_FALSE(a.same_pool(b));
    EXPECT_EQ(a.open_connections(), 1u) << "the first connection stays open after connect";
    PgLease held = runner.run([&] { return a.acquire(); });
    EXPECT_EQ(runner.run([&] { return b.query("SELECT 1"); }).text(0, 0), "1") << "b does not share a's connection";
}

TEST(PostgresPoolTest, ClientUrlsNeverBorrowTheServersOwnCredentials) {
    KORVI_REQUIRE_POSTGRES(pg);
    AsyncRunner runner(4);
    std::string no_password = "postgres://postgres@127.0.0.1:" + std::to_string(pg.port()) + "/postgres";
    std::string passfile = ::testing::TempDir() + "korvi_pgpass";
    {
        std::ofstream(passfile) << "127.0.0.1:" << pg.port() << ":*:postgres:" << pg.password() << "\n";
    }
    ::chmod(passfile.c_str(), 0600);

    korvi::config::set_env("PGPASSFILE", passfile);
    PgPoolSettings plain = quick(1);
    EXPECT_NO_THROW(runner.run([&] { return open_postgres_pool(no_password, plain); }))
        << "the password file is a default of libpq for the server's own URL";
    PgPoolSettings guarded = quick(1);
    guarded.ignore_local_credentials = true;
    EXPECT_EQ(failure_of([&] { runner.run([&] { return open_postgres_pool(no_password, guarded); }); }),
              "error returned from database: fe_sendauth: no password supplied");
    // A password in the URL itself still counts.
    EXPECT_NO_THROW(runner.run([&] { return open_postgres_pool(pg.admin_url(), guarded); }));
    korvi::config::unset_env("PGPASSFILE");
    std::remove(passfile.c_str());
}

TEST(PostgresPoolTest, LargeResultsArriveWhole) {
    KORVI_REQUIRE_POSTGRES(pg);
    AsyncRunner runner(4);
    PgPool pool = runner.run([&] { return open_postgres_pool(pg.create_database(), quick(1)); });
    PgRows rows = runner.run([&] { return pool.query("SELECT i, repeat('x', 100) AS pad FROM generate_series(1, 50000) AS i"); });
    PgRows wide = runner.run([&] { return pool.query("SELECT repeat('y', 3000000) AS big"); });
    ASSERT_EQ(rows.size(), 50000u);
    EXPECT_EQ(rows.text(49999, 0), "50000");
    EXPECT_EQ(wide.text(0, 0).size(), 3000000u);
    std::string big(2000000, 'z');
    EXPECT_EQ(runner.run([&] { return pool.query("SELECT length($1::text)", {big}); }).text(0, 0), "2000000");
}

TEST(PostgresPoolTest, OldConnectionsAreReplacedAndSlowAcquiresReported) {
    KORVI_REQUIRE_POSTGRES(pg);
    AsyncRunner runner(4);
    CapturedLog log;
    PgPoolSettings settings = quick(1);
    settings.max_lifetime = milliseconds(300);
    settings.slow_acquire = milliseconds(100);
    PgPool pool = runner.run([&] { return open_postgres_pool(pg.create_database(), settings); });
    auto pid = [&] { return std::string(runner.run([&] { return pool.query("SELECT pg_backend_pid()"); }).text(0, 0)); };

    std::string first = pid();
    std::this_thread::sleep_for(milliseconds(400));
    EXPECT_NE(pid(), first) << "a connection past its lifetime is not handed out";
    EXPECT_EQ(log.times("warning acquired connection, but time to acquire exceeded slow threshold"), 0u);

    PgLease held = runner.run([&] { return pool.acquire(); });
    auto waiter = asio::co_spawn(runner.io(), pool.query("SELECT 1"), asio::use_future);
    std::this_thread::sleep_for(milliseconds(250));
    held = PgLease();
    waiter.get();
    EXPECT_EQ(log.times("warning acquired connection, but time to acquire exceeded slow threshold"), 1u);
}

// ---- statements of many tasks on shared connections ----------------------

TEST(PostgresPipelineTest, TwoThousandTasksAtOnceOnTwoConnectionsAreAllAnsweredInOrderOnTheirOwnLoops) {
    KORVI_REQUIRE_POSTGRES(pg);
    // As in the server: several loops of one thread each.
    std::vector<std::unique_ptr<AsyncRunner>> loops;
    for (int i = 0; i < 3; ++i) loops.push_back(std::make_unique<AsyncRunner>(1));
    std::string url = pg.create_database();
    pg.execute(url, "CREATE TABLE log (id bigserial PRIMARY KEY, task int NOT NULL, seq int NOT NULL)");
    PgPool pool = loops[0]->run([&] { return open_postgres_pool(url, quick(2, milliseconds(60'000))); });

    constexpr int kTasks = 2000;
    std::atomic<int> wrong_loop{0}, wrong_answer{0};
    std::vector<std::future<void>> tasks;
    for (int t = 0; t < kTasks; ++t) {
        tasks.push_back(asio::co_spawn(
            loops[t % loops.size()]->io(),
            [&, t]() -> asio::awaitable<void> {
                const auto thread = std::this_thread::get_id();
                for (std::int64_t seq = 1; seq <= 2; ++seq) {
                    co_await pool.query("INSERT INTO log (task, seq) VALUES ($1, $2)", params(std::int64_t{t}, seq));
                    if (std::this_thread::get_id() != thread) ++wrong_loop;
                }
                PgRows rows = co_await pool.query("SELECT $1::int AS task, count(*) FROM log WHERE task = $1",
                                                  params(std::int64_t{t}));
                if (std::this_thread::get_id() != thread) ++wrong_loop;
                if (rows.text(0, 0) != std::to_string(t) || rows.text(0, 1) != "2") ++wrong_answer;
            },
            asio::use_future));
    }
    for (auto& task : tasks) task.get();
    EXPECT_EQ(wrong_loop, 0) << "an answer resumed its task on another loop";
    EXPECT_EQ(wrong_answer, 0) << "a task got another task's answer";
    EXPECT_EQ(pg.query_value(url, "SELECT count(*) FROM log"), std::to_string(2 * kTasks));
    EXPECT_EQ(pg.query_value(url, "SELECT count(*) FROM log a JOIN log b ON a.task = b.task AND a.seq < b.seq "
                                  "WHERE a.id > b.id"),
              "0")
        << "a task's statements ran out of the order it sent them";
    EXPECT_LE(pool.open_connections(), 2u);
}

TEST(PostgresPipelineTest, ABackendTerminatedMidPipelineFailsOnlyTheStatementsInFlightOnIt) {
    KORVI_REQUIRE_POSTGRES(pg);
    AsyncRunner runner(1);  // one thread: statements go out in the order they are started
    std::string url = pg.create_database();
    pg.execute(url, "CREATE TABLE t (v int, pid int)");
    PgPool pool = runner.run([&] { return open_postgres_pool(url, quick(2)); });
    open_all(runner, pool);

    // A long statement on each connection, then writes spread over both.
    auto victim = asio::co_spawn(runner.io(), pool.query("SELECT pg_sleep(1), 'victim'"), asio::use_future);
    const std::string victim_pid = backend_running(pg, "victim");
    auto other = asio::co_spawn(runner.io(), pool.query("SELECT pg_sleep(1), 'other'"), asio::use_future);
    const std::string other_pid = backend_running(pg, "other");
    ASSERT_NE(victim_pid, other_pid);
    std::vector<std::future<PgRows>> writes;
    for (int i = 0; i < 8; ++i) {
        writes.push_back(asio::co_spawn(runner.io(), pool.query("INSERT INTO t VALUES ($1, pg_backend_pid())",
                                                                params(std::int64_t{i})),
                                        asio::use_future));
    }
    runner.run([]() -> asio::awaitable<void> { co_return; });  // after all of them went out
    pg.execute(pg.admin_url(), "SELECT pg_terminate_backend(" + victim_pid + ")");

    EXPECT_EQ(failure_of([&] { victim.get(); }),
              "error returned from database: terminating connection due to administrator command");
    EXPECT_NO_THROW(other.get());
    int failed = 0;
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        const std::string row = pg.query_value(url, "SELECT pid FROM t WHERE v = " + std::to_string(i));
        try {
            writes[i].get();
            EXPECT_EQ(row, other_pid);
        } catch (const AppError& e) {
            // Never sent again on its own: it is not in the table.
            EXPECT_EQ(e.kind(), AppError::Kind::DatabaseError);
            EXPECT_EQ(e.message().rfind("error communicating with database: ", 0), 0u) << e.message();
            EXPECT_EQ(row, "");
            ++failed;
        }
    }
    EXPECT_GT(failed, 0) << "writes behind the victim";
    EXPECT_LT(failed, 8) << "writes on the other connection";
    // The next ones succeed, on at most the pool's two connections.
    expect_served(runner, pool);
}

TEST(PostgresPipelineTest, AFailingStatementBetweenTwoGoodOnesOfOtherTasksTouchesNeither) {
    KORVI_REQUIRE_POSTGRES(pg);
    AsyncRunner runner(1);  // one thread: statements go out in the order they are started
    std::string url = pg.create_database();
    pg.execute(url, "CREATE TABLE t (v int)");
    PgPool pool = runner.run([&] { return open_postgres_pool(url, quick(1)); });
    const std::string pid = runner.run([&] { return pool.query("SELECT pg_backend_pid()"); }).text(0, 0).data();

    struct Case {
        const char* name;
        const char* sql;
        const char* text;
    };
    const Case cases[] = {
        {"refused when prepared", "INSERT INTO missing VALUES ($1)",
         "error returned from database: relation \"missing\" does not exist"},
        {"failing as it runs", "INSERT INTO t VALUES ($1::int / 0)", "error returned from database: division by zero"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All four in flight at once on the one connection.
        auto busy = asio::co_spawn(runner.io(), pool.query("SELECT pg_sleep(0.2)"), asio::use_future);
        auto first = asio::co_spawn(runner.io(), pool.query("INSERT INTO t VALUES (1)"), asio::use_future);
        auto bad = asio::co_spawn(runner.io(), pool.query(c.sql, params(std::int64_t{2})), asio::use_future);
        auto last = asio::co_spawn(runner.io(), pool.query("INSERT INTO t VALUES (3)"), asio::use_future);
        EXPECT_NO_THROW(busy.get());
        EXPECT_EQ(first.get().rows_affected(), 1);
        EXPECT_EQ(failure_of([&] { bad.get(); }), c.text);
        EXPECT_EQ(last.get().rows_affected(), 1);
        EXPECT_EQ(pg.query_value(url, "SELECT string_agg(v::text, ',' ORDER BY v) FROM t"), "1,3");
        EXPECT_EQ(std::string(runner.run([&] { return pool.query("SELECT pg_backend_pid()"); }).text(0, 0)), pid);
        pg.execute(url, "DELETE FROM t");
    }
}

TEST(PostgresPipelineTest, ATransactionBesideABusyPipelineHasItsConnectionToItself) {
    KORVI_REQUIRE_POSTGRES(pg);
    AsyncRunner runner(4);
    for (std::uint32_t connections : {1u, 2u}) {
        SCOPED_TRACE(connections);
        std::string url = pg.create_database();
        pg.execute(url, "CREATE TABLE lone (tx bigint); CREATE TABLE held (v int)");
        PgPool pool = runner.run([&] { return open_postgres_pool(url, quick(connections, milliseconds(8000))); });
        std::atomic<bool> stop{false};
        std::atomic<int> lone_done{0};
        std::vector<std::future<void>> busy;
        for (int i = 0; i < 20; ++i) {
            busy.push_back(asio::co_spawn(
                runner.io(),
                [&]() -> asio::awaitable<void> {
                    while (!stop) {
                        co_await pool.query("INSERT INTO lone VALUES (txid_current())");
                        ++lone_done;
                    }
                },
                asio::use_future));
        }
        auto wait_for_more = [&](int more) {
            const int until = lone_done + more;
            while (lone_done < until) std::this_thread::sleep_for(milliseconds(5));
        };
        wait_for_more(100);

        std::vector<std::string> seen;  // the transaction's id and backend at each step
        auto body = [&](PgLease& lease) -> asio::awaitable<void> {
            for (std::int64_t i = 0; i < 5; ++i) {
                co_await lease.query("INSERT INTO held VALUES ($1)", params(i));
                PgRows rows = co_await lease.query("SELECT txid_current()::text || '/' || pg_backend_pid()");
                seen.emplace_back(rows.text(0, 0));
            }
        };
        runner.run([&] { return postgres_transaction(pool, body); });
        wait_for_more(100);  // the shared statements go on after it
        stop = true;
        for (auto& task : busy) task.get();

        ASSERT_EQ(seen.size(), 5u);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), seen[0]), 5) << "one transaction on one connection";
        const std::string tx = seen[0].substr(0, seen[0].find('/'));
        EXPECT_EQ(pg.query_value(url, "SELECT count(*) FROM held"), "5");
        EXPECT_EQ(pg.query_value(url, "SELECT count(*) FROM lone WHERE tx = " + tx), "0")
            << "a lone statement ran inside the transaction";
        EXPECT_LE(pool.open_connections(), connections);
    }
}

TEST(PostgresPipelineTest, AFrozenServerFailsEveryStatementInFlightAtTheDeadlineAndThePoolRecovers) {
    KORVI_REQUIRE_POSTGRES(pg);
    AsyncRunner runner(4);
    LoopbackProxy proxy(pg.port());
    PgPoolSettings settings = quick(2);
    settings.statement_timeout = milliseconds(300);
    PgPool pool = runner.run([&] { return open_postgres_pool(proxy.url_through(pg.create_database()), settings); });
    open_all(runner, pool);

    // Frozen with the statements on their way: no answer ever comes.
    proxy.freeze(true);
    const auto started = Clock::now();
    std::vector<std::future<PgRows>> statements;
    for (int i = 0; i < 10; ++i) {
        statements.push_back(
            asio::co_spawn(runner.io(), pool.query("SELECT $1::int", params(std::int64_t{i})), asio::use_future));
    }
    for (auto& f : statements) {
        EXPECT_EQ(failure_of([&] { f.get(); }), "error communicating with database: statement timed out after 300 ms");
    }
    const auto took = Clock::now() - started;
    EXPECT_GE(took, milliseconds(300));
    EXPECT_LT(took, milliseconds(5000));

    // Back again: new connections serve the next statements.
    proxy.freeze(false);
    expect_served(runner, pool);
}

TEST(PostgresPipelineTest, PastTheBoundStatementsWaitInArrivalOrderWithinTheAcquireTimeout) {
    KORVI_REQUIRE_POSTGRES(pg);
    AsyncRunner runner(1);  // one thread: statements arrive in the order they are started
    PgPoolSettings settings = quick(1, milliseconds(3000));
    settings.pipeline_depth = 2;
    PgPool pool = runner.run([&] { return open_postgres_pool(pg.create_database(), settings); });

    // The connection's pipeline full; five more wait for room.
    auto a = asio::co_spawn(runner.io(), pool.query("SELECT pg_sleep(0.1)"), asio::use_future);
    auto b = asio::co_spawn(runner.io(), pool.query("SELECT pg_sleep(0.1)"), asio::use_future);
    std::vector<int> order;
    std::vector<std::future<void>> waiting;
    for (int i = 0; i < 5; ++i) {
        waiting.push_back(asio::co_spawn(
            runner.io(),
            [&, i]() -> asio::awaitable<void> {
                PgRows rows = co_await pool.query("SELECT $1::int", params(std::int64_t{i}));
                order.push_back(std::stoi(std::string(rows.text(0, 0))));
            },
            asio::use_future));
    }
    a.get();
    b.get();
    for (auto& w : waiting) w.get();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));

    // One that finds no room within the acquire timeout gets the time-out
    // text; the ones in flight are not touched.
    settings.acquire_timeout = milliseconds(300);
    settings.pipeline_depth = 1;
    PgPool short_pool = runner.run([&] { return open_postgres_pool(pg.create_database(), settings); });
    auto sleeping = asio::co_spawn(runner.io(), short_pool.query("SELECT pg_sleep(1)"), asio::use_future);
    auto started = Clock::now();
    EXPECT_EQ(failure_of([&] { runner.run([&] { return short_pool.query("SELECT 1"); }); }),
              "pool timed out while waiting for an open connection");
    EXPECT_GE(Clock::now() - started, milliseconds(300));
    EXPECT_NO_THROW(sleeping.get());
}

TEST(PostgresPipelineTest, ALoopTornDownUnderItsReaderLeavesThePoolWorking) {
    KORVI_REQUIRE_POSTGRES(pg);
    AsyncRunner runner(1);
    PgPool pool = runner.run([&] { return open_postgres_pool(pg.create_database(), quick(2)); });
    {
        asio::io_context loop;
        auto guard = asio::make_work_guard(loop);
        std::thread thread([&] { loop.run(); });
        auto answer = asio::co_spawn(loop, pool.query("SELECT 1"), asio::use_future);
        EXPECT_EQ(answer.get().text(0, 0), "1");
        // The reader waits on `loop` a little while for the next statement;
        // the loop goes away under it, as a server's loops do at exit.
        loop.stop();
        thread.join();
    }
    EXPECT_EQ(runner.run([&] { return pool.query("SELECT 2"); }).text(0, 0), "2");
    EXPECT_LE(pool.open_connections(), 2u);
}
