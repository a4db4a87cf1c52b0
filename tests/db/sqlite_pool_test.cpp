#include "db/sqlite_pool.hpp"
#include "db/sqlite_test_util.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <thread>

namespace korvi::db {
namespace {

using testing::run_async;

SqlitePool open_memory_pool(std::uint32_t max_connections = 4) {
    auto options = sqlite_options_from_url("sqlite::memory:");
    options.max_connections = max_connections;
    return run_async([&] { return open_sqlite_pool(options); });
}

TEST(SqlitePool, ValuesRoundTripWithTheirStorageClasses) {
    SqlitePool pool = open_memory_pool();
    SqliteRows rows = run_async([&]() -> boost::asio::awaitable<SqliteRows> {
        co_await pool.execute_batch("CREATE TABLE t (a, b, c, d, e)");
        SqliteRows inserted = co_await pool.query("INSERT INTO t VALUES (?, ?, ?, ?, ?)",
                                                  params(std::monostate{}, true, std::int64_t{-7}, 2.5, std::string("x'y")));
        EXPECT_EQ(inserted.rows_affected(), 1);
        EXPECT_EQ(inserted.last_insert_rowid(), 1);
        co_return co_await pool.query("SELECT a, b, c, d, e, x'00ff' AS f FROM t", SqlParams());
    });
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.columns(), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
    EXPECT_EQ(rows.column_index("e"), 4u);
    EXPECT_FALSE(rows.column_index("zz"));
    EXPECT_EQ(rows.at(0, 0), SqliteValue{std::monostate{}});
    EXPECT_EQ(rows.at(0, 1), SqliteValue{std::int64_t{1}});
    EXPECT_EQ(rows.at(0, 2), SqliteValue{std::int64_t{-7}});
    EXPECT_EQ(rows.at(0, 3), SqliteValue{2.5});
    EXPECT_EQ(rows.at(0, 4), SqliteValue{std::string("x'y")});
    EXPECT_EQ(rows.at(0, 5), SqliteValue{SqliteBlob{std::string("\0\xff", 2)}});
}

// Statements are prepared once per connection: a reused one must start clean
// after a success and after a failure, and follow changes of the schema.
TEST(SqlitePool, ReusedStatementsStartClean) {
    auto options = sqlite_options_from_url("sqlite::memory:");
    options.max_connections = 1;
    SqlitePool pool = run_async([&] { return open_sqlite_pool(options); });
    auto run = [&](const char* sql, SqlParams params) { return run_async([&] { return pool.query(sql, params); }); };
    run("CREATE TABLE u (id TEXT PRIMARY KEY, n INTEGER)", {});
    const char* insert = "INSERT INTO u (id, n) VALUES (?, ?)";
    run(insert, {std::string("a"), std::int64_t{1}});
    EXPECT_THROW(run(insert, {std::string("a"), std::int64_t{2}}), AppError);
    run(insert, {std::string("b"), std::monostate{}});
    SqliteRows rows = run("SELECT id, n FROM u ORDER BY id", {});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows.at(1, 1), SqliteValue{});

    run("ALTER TABLE u ADD COLUMN extra TEXT DEFAULT 'x'", {});
    SqliteRows wider = run("SELECT * FROM u ORDER BY id", {});
    EXPECT_EQ(wider.columns().size(), 3u);
    SqliteRows same = run("SELECT id, n FROM u ORDER BY id", {});
    EXPECT_EQ(same.size(), 2u);
}

TEST(SqlitePool, EngineFailuresBecomeDatabaseErrorsWithTheEngineText) {
    SqlitePool pool = open_memory_pool();
    struct Case {
        const char* sql;
        SqlParams params;
        const char* message;
    };
    const Case cases[] = {
        {"SELECT * FROM missing", {}, "error returned from database: (code: 1) no such table: missing"},
        {"CREATE TABLE u (id TEXT PRIMARY KEY); INSERT INTO u VALUES ('a'); INSERT INTO u VALUES ('a')",
         {},
         "error returned from database: (code: 1555) UNIQUE constraint failed: u.id"},
        {"SELECT ?", {}, "error occurred while encoding a value: the statement expects 1 parameters, 0 were given"},
    };
    for (const Case& c : cases) {
        try {
            run_async([&] { return pool.query(c.sql, c.params); });
            ADD_FAILURE() << c.sql;
        } catch (const AppError& e) {
            EXPECT_EQ(e.kind(), AppError::Kind::DatabaseError);
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST(SqlitePool, MemoryDatabaseIsSharedByConnectionsAndSurvivesIdleExpiry) {
    auto options = sqlite_options_from_url("sqlite::memory:");
    options.max_connections = 3;
    options.idle_timeout = std::chrono::milliseconds(0);  // every idle connection is dropped at once
    SqlitePool pool = run_async([&] { return open_sqlite_pool(options); });
    run_async([&] { return pool.execute_batch("CREATE TABLE kept (v INTEGER); INSERT INTO kept VALUES (42)"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    SqliteRows rows = run_async([&] { return pool.query("SELECT v FROM kept", {}); });
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.at(0, 0), SqliteValue{std::int64_t{42}});

    // A second pool has a database of its own.
    SqlitePool other = open_memory_pool();
    EXPECT_THROW(run_async([&] { return other.query("SELECT v FROM kept", {}); }), AppError);
}

// Many writers and readers at once on a shared-cache memory database: without
// serialised writers some of these fail at once with SQLITE_LOCKED.
TEST(SqlitePool, ConcurrentWritersAndReadersDoNotFailWithLocks) {
    SqlitePool pool = open_memory_pool(6);
    run_async([&] { return pool.execute_batch("CREATE TABLE n (v INTEGER)"); });

    boost::asio::io_context io;
    std::atomic<int> failures{0};
    constexpr int kTasks = 40;
    for (int i = 0; i < kTasks; ++i) {
        boost::asio::co_spawn(
            io,
            [&, i]() -> boost::asio::awaitable<void> {
                try {
                    co_await pool.query("INSERT INTO n VALUES (?)", params(std::int64_t{i}));
                    co_await pool.query("SELECT count(*) FROM n", SqlParams());
                    auto body = [i](SqliteConnection& c) {
                        c.query("INSERT INTO n VALUES (?)", {std::int64_t{1000 + i}});
                        c.query("UPDATE n SET v = v WHERE v = ?", {std::int64_t{i}});
                    };
                    co_await pool.transaction(body);
                } catch (const AppError& e) {
                    ADD_FAILURE() << e.message();
                    ++failures;
                }
            },
            boost::asio::detached);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    SqliteRows rows = run_async([&] { return pool.query("SELECT count(*) FROM n", {}); });
    EXPECT_EQ(rows.at(0, 0), SqliteValue{std::int64_t{2 * kTasks}});
}

TEST(SqlitePool, WorkRunsOffTheCallerThreadAndResumesOnIt) {
    SqlitePool pool = open_memory_pool();
    boost::asio::io_context io;
    std::thread::id caller, worker, resumed;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            caller = std::this_thread::get_id();
            auto where = [](SqliteConnection&) { return std::this_thread::get_id(); };
            worker = co_await pool.with_connection(where);
            resumed = std::this_thread::get_id();
        },
        boost::asio::detached);
    io.run();
    EXPECT_NE(worker, caller);
    EXPECT_EQ(resumed, caller);
}

TEST(SqlitePool, TransactionRollsBackWhenTheBodyThrows) {
    SqlitePool pool = open_memory_pool();
    run_async([&] { return pool.execute_batch("CREATE TABLE r (v INTEGER)"); });
    EXPECT_THROW(run_async([&] {
                     return pool.transaction([](SqliteConnection& c) {
                         c.query("INSERT INTO r VALUES (1)");
                         throw AppError::validation("stop");
                     });
                 }),
                 AppError);
    SqliteRows rows = run_async([&] { return pool.query("SELECT count(*) FROM r", {}); });
    EXPECT_EQ(rows.at(0, 0), SqliteValue{std::int64_t{0}});
}

TEST(SqlitePool, WaitingLongerThanTheAcquireTimeoutFails) {
    auto options = sqlite_options_from_url("sqlite::memory:");
    options.max_connections = 2;
    options.acquire_timeout = std::chrono::milliseconds(50);
    SqlitePool pool = run_async([&] { return open_sqlite_pool(options); });

    boost::asio::io_context io;
    std::optional<std::string> failure;
    std::atomic<bool> holding{false};
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto hold = [&](SqliteConnection&) {
                holding = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(400));
            };
            co_await pool.with_connection(hold);
        },
        boost::asio::detached);
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            try {
                co_await pool.query("SELECT 1", SqlParams());
            } catch (const AppError& e) {
                failure = e.message();
            }
        },
        boost::asio::detached);
    io.run();
    EXPECT_EQ(failure, "pool timed out while waiting for an open connection");
}

TEST(SqlitePool, UrlsTheDriverCannotUseAreRefused) {
    for (const char* url : {"postgres://h/db", "sqlite://x.db?mode=bogus", "sqlite://x.db?foo=1"}) {
        try {
            sqlite_options_from_url(url);
            ADD_FAILURE() << url;
        } catch (const AppError& e) {
            EXPECT_EQ(e.kind(), AppError::Kind::DatabaseError);
            EXPECT_TRUE(e.message().starts_with("error with configuration: ")) << e.message();
        }
    }
    EXPECT_EQ(sqlite_options_from_url("sqlite://dir/a.db?mode=rwc").filename, "dir/a.db");
    EXPECT_EQ(sqlite_options_from_url("sqlite:plain.db").filename, "plain.db");
    EXPECT_TRUE(sqlite_options_from_url("sqlite::memory:").in_memory);
    EXPECT_TRUE(sqlite_options_from_url("sqlite://file::memory:?cache=shared").in_memory);
    EXPECT_TRUE(sqlite_options_from_url("sqlite://x.db?mode=memory").in_memory);
}

}  // namespace
}  // namespace korvi::db
