#include "db/sqlite_pool.hpp"
#include "db/sqlite_test_util.hpp"
#include "support/env_guard.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace korvi::db {
namespace {

using testing::run_async;

// Each call opens a database of its own, since two memory pools share nothing. The lambda may
// refer to the local options because run_async finishes before they go out of scope.
SqlitePool open_memory_pool(std::uint32_t max_connections = 4) {
    auto options = sqlite_options_from_url("sqlite::memory:");
    options.max_connections = max_connections;
    return run_async([&] { return open_sqlite_pool(options); });
}

TEST(SqlitePool, ValuesRoundTripWithTheirStorageClasses) {
    SqlitePool pool = open_memory_pool();
    SqliteRows rows = run_async([&]() -> boost::asio::awaitable<SqliteRows> {
        // Columns without a declared type have no affinity, so SQLite keeps each value in the
        // class it was bound with.
        co_await pool.execute_batch("CREATE TABLE t (a, b, c, d, e)");
        // The monostate becomes NULL. SQLite has no boolean class, so true is stored as the
        // integer 1. The quote in x'y needs no escape because the value is bound.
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
    // The length is given because the blob starts with a zero byte; a string made from the literal
    // alone would be empty.
    EXPECT_EQ(rows.at(0, 5), SqliteValue{SqliteBlob{std::string("\0\xff", 2)}});
}

// Statements are prepared once per connection: a reused one must start clean
// after a success and after a failure, and follow changes of the schema.
TEST(SqlitePool, ReusedStatementsStartClean) {
    auto options = sqlite_options_from_url("sqlite::memory:");
    // A single connection makes repeated SQL text meet the same cached statement.
    options.max_connections = 1;
    SqlitePool pool = run_async([&] { return open_sqlite_pool(options); });
    auto run = [&](const char* sql, SqlParams params) { return run_async([&] { return pool.query(sql, params); }); };
    run("CREATE TABLE u (id TEXT PRIMARY KEY, n INTEGER)", {});
    const char* insert = "INSERT INTO u (id, n) VALUES (?, ?)";
    run(insert, {std::string("a"), std::int64_t{1}});
    // The duplicate id makes the statement fail after "a" and 2 were bound. SQLite wants a reset
    // before it is bound again, so the next insert would fail if the statement were left as it is.
    EXPECT_THROW(run(insert, {std::string("a"), std::int64_t{2}}), AppError);
    // Binds n as NULL; a value left over from an earlier run would show in the check of row 1.
    run(insert, {std::string("b"), std::monostate{}});
    SqliteRows rows = run("SELECT id, n FROM u ORDER BY id", {});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows.at(1, 1), SqliteValue{});

    run("ALTER TABLE u ADD COLUMN extra TEXT DEFAULT 'x'", {});
    SqliteRows wider = run("SELECT * FROM u ORDER BY id", {});
    EXPECT_EQ(wider.columns().size(), 3u);
    // This text was prepared before the ALTER; it must still run and return its two rows.
    SqliteRows same = run("SELECT id, n FROM u ORDER BY id", {});
    EXPECT_EQ(same.size(), 2u);

    // Same width, other names: the cached statement is prepared anew and its
    // column names must follow.
    run("CREATE TABLE w (a INTEGER)", {});
    EXPECT_EQ(run("SELECT * FROM w", {}).columns(), std::vector<std::string>{"a"});
    run("DROP TABLE w", {});
    run("CREATE TABLE w (b TEXT)", {});
    SqliteRows renamed = run("SELECT * FROM w", {});
    EXPECT_EQ(renamed.columns(), std::vector<std::string>{"b"});
    EXPECT_EQ(renamed.column_decltypes(), std::vector<std::string>{"TEXT"});
}

TEST(SqlitePool, EngineFailuresBecomeDatabaseErrorsWithTheEngineText) {
    SqlitePool pool = open_memory_pool();
    struct Case {
        const char* sql;
        SqlParams params;
        const char* message;
    };
    // The message carries SQLite's extended code: 1555 is 19 + 6 * 256, a constraint failure on a
    // primary key. That case also shows that one call may hold several statements. In the last
    // case the pool compares counts, 1 expected and 0 given, where SQLite itself would run the
    // statement with NULL.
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
    // SQLite drops a shared memory database when its last connection closes. With idle connections
    // expiring at once, the table survives the pause only if something in the pool keeps the
    // database open.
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

// Loops run by threads, as in the server: one io_context per thread, or
// (kept working) one io_context run by several threads.
class Loops {
public:
    // The guards must exist before the threads start: a run() that finds no work returns at once,
    // and the loop would be dead before a test spawns anything. Threads refer to contexts that
    // stay at a fixed address behind their unique_ptr.
    Loops(std::size_t contexts, std::size_t threads_each) {
        for (std::size_t i = 0; i < contexts; ++i) contexts_.push_back(std::make_unique<boost::asio::io_context>());
        for (auto& io : contexts_) guards_.push_back(boost::asio::make_work_guard(*io));
        for (auto& io : contexts_) {
            for (std::size_t t = 0; t < threads_each; ++t) threads_.emplace_back([&io = *io] { io.run(); });
        }
    }
    // Spawned work may use variables of the enclosing test by reference, so those must be declared
    // before the Loops object.
    ~Loops() { finish(); }
    // Wraps round, so a task number can serve as the index: with 4 contexts, task 5 goes to loop
    // 1.
    boost::asio::io_context& operator[](std::size_t i) { return *contexts_[i % contexts_.size()]; }
    std::size_t size() const { return contexts_.size(); }
    // Waits until everything spawned has ended.
    void finish() {
        // Without its guard, run() returns once nothing is left to do. Joining first would wait
        // forever.
        guards_.clear();
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
    }

private:
    // Members are destroyed in reverse order, so the contexts outlive the guards that refer to
    // them.
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
};

// Many writers and readers at once, on loops of one thread each and on one
// loop run by several threads: two writers meeting at the WAL's write lock
// would fail as busy; a lost turn loses a write.
TEST(SqlitePool, ConcurrentWritersAndReadersNeitherFailNorLoseWrites) {
    struct Layout {
        std::size_t contexts, threads_each;
    };
    for (Layout layout : {Layout{4, 1}, Layout{1, 4}}) {
        SqlitePool pool = open_memory_pool(6);
        run_async([&] { return pool.execute_batch("CREATE TABLE n (v INTEGER); CREATE TABLE m (v INTEGER)"); });

        std::atomic<int> failures{0};
        constexpr int kTasks = 40;
        {
            Loops loops(layout.contexts, layout.threads_each);
            for (int i = 0; i < kTasks; ++i) {
                boost::asio::co_spawn(
                    loops[static_cast<std::size_t>(i)],
                    [&, i]() -> boost::asio::awaitable<void> {
                        try {
                            co_await pool.query("INSERT INTO n VALUES (?)", params(std::int64_t{i}));
                            co_await pool.query("SELECT count(*) FROM n, m", SqlParams());
                            auto body = [i](SqliteConnection& c) {
                                c.query("INSERT INTO n VALUES (?)", {std::int64_t{1000 + i}});
                                c.query("INSERT INTO m SELECT v FROM n WHERE v = ?", {std::int64_t{i}});
                                c.query("UPDATE n SET v = v WHERE v = ?", {std::int64_t{i}});
                            };
                            co_await pool.transaction(body);
                            co_await pool.query("SELECT v FROM m WHERE v = ?", params(std::int64_t{i}));
                        } catch (const AppError& e) {
                            ADD_FAILURE() << e.message();
                            ++failures;
                        }
                    },
                    boost::asio::detached);
            }
        }
        EXPECT_EQ(failures, 0);
        SqliteRows rows = run_async([&] { return pool.query("SELECT (SELECT count(*) FROM n), count(*) FROM m", {}); });
        EXPECT_EQ(rows.at(0, 0), SqliteValue{std::int64_t{2 * kTasks}}) << "a write was lost";
        EXPECT_EQ(rows.at(0, 1), SqliteValue{std::int64_t{kTasks}}) << "a write was lost";
    }
}

// The snapshot rule: while a write transaction is open on one loop, a reader
// on another loop goes on at once and sees the last committed state; once it
// commits, the next read sees the new one.
TEST(SqlitePool, ReadersSeeTheLastCommittedSnapshotAndNeverWait) {
    SqlitePool pool = open_memory_pool();
    run_async([&] { return pool.execute_batch("CREATE TABLE big (v INTEGER); INSERT INTO big VALUES (0)"); });
    std::promise<void> written, read;
    std::optional<SqliteRows> during, after;
    {
        Loops loops(2, 1);
        boost::asio::co_spawn(
            loops[0],
            [&]() -> boost::asio::awaitable<void> {
                auto body = [&](SqliteConnection& c) {
                    c.query("INSERT INTO big VALUES (1), (2), (3)");
                    written.set_value();
                    read.get_future().wait();  // holds the transaction open until the reader is done
                };
                co_await pool.transaction(body);
                after = co_await pool.query("SELECT v FROM big ORDER BY v", SqlParams());
            },
            boost::asio::detached);
        written.get_future().wait();
        boost::asio::co_spawn(
            loops[1],
            [&]() -> boost::asio::awaitable<void> {
                during = co_await pool.query("SELECT v FROM big ORDER BY v", SqlParams());
                read.set_value();
            },
            boost::asio::detached);
    }
    ASSERT_TRUE(during && after);
    EXPECT_EQ(during->size(), 1u) << "a reader saw an uncommitted write";
    EXPECT_EQ(after->size(), 4u) << "the committed write was not seen";
}

// Writers queued behind the one holding the turn go in the order they came,
// and their loop goes on serving meanwhile: a waiting writer is suspended,
// not sleeping or spinning on its thread.
TEST(SqlitePool, WritersTakeTurnsInArrivalOrderWithoutHoldingTheirLoop) {
    SqlitePool pool = open_memory_pool();
    run_async([&] { return pool.execute_batch("CREATE TABLE w (v INTEGER)"); });
    std::promise<void> holding, release;
    std::atomic<bool> timer_fired_while_queued{false};
    constexpr int kWriters = 5;
    {
        Loops loops(2, 1);
        boost::asio::co_spawn(
            loops[0],
            [&]() -> boost::asio::awaitable<void> {
                auto hold = [&](SqliteConnection&) {
                    holding.set_value();
                    release.get_future().wait();
                };
                co_await pool.with_connection(hold);
            },
            boost::asio::detached);
        holding.get_future().wait();
        std::promise<void> queued;
        boost::asio::co_spawn(
            loops[1],
            [&]() -> boost::asio::awaitable<void> {
                for (int i = 0; i < kWriters; ++i) {
                    boost::asio::co_spawn(
                        co_await boost::asio::this_coro::executor,
                        [&pool, i]() -> boost::asio::awaitable<void> {
                            co_await pool.query("INSERT INTO w VALUES (?)", params(std::int64_t{i}));
                        },
                        boost::asio::detached);
                }
                // Runs after every writer above has reached the turn's queue.
                boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(1));
                co_await timer.async_wait(boost::asio::use_awaitable);
                timer_fired_while_queued = true;
                queued.set_value();
            },
            boost::asio::detached);
        queued.get_future().wait();
        release.set_value();
    }
    EXPECT_TRUE(timer_fired_while_queued);
    SqliteRows rows = run_async([&] { return pool.query("SELECT v FROM w ORDER BY rowid", {}); });
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kWriters));
    for (int i = 0; i < kWriters; ++i) EXPECT_EQ(rows.at(static_cast<std::size_t>(i), 0), SqliteValue{std::int64_t{i}});
}

// In memory the statement runs on the caller's own thread (it never waits on
// a disk); a file database runs on the pool's workers. Both resume the caller
// where it was.
TEST(SqlitePool, MemoryWorkRunsOnTheCallerThreadFileWorkOffIt) {
    testing::SqliteFileEnv env;
    for (bool in_memory : {true, false}) {
        SqlitePool pool = in_memory ? open_memory_pool()
                                    : run_async([&] { return open_sqlite_pool(testing::file_options(env.path("w.db"))); });
        // This context is run below on the test's own thread, which becomes the caller to compare
        // with.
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
        // One check for both kinds: the threads must be equal in memory and different on a file.
        EXPECT_EQ(worker == caller, in_memory);
        EXPECT_EQ(resumed, caller);
    }
}

TEST(SqlitePool, TransactionRollsBackWhenTheBodyThrows) {
    SqlitePool pool = open_memory_pool();
    run_async([&] { return pool.execute_batch("CREATE TABLE r (v INTEGER)"); });
    EXPECT_THROW(run_async([&] {
                     // The insert runs before the throw, so a count of 0 proves a rollback and not
                     // a row that was never written. The exception must still reach the caller.
                     return pool.transaction([](SqliteConnection& c) {
                         c.query("INSERT INTO r VALUES (1)");
                         throw AppError::validation("stop");
                     });
                 }),
                 AppError);
    SqliteRows rows = run_async([&] { return pool.query("SELECT count(*) FROM r", {}); });
    EXPECT_EQ(rows.at(0, 0), SqliteValue{std::int64_t{0}});
}

// A writer waits for the write turn at most the acquire timeout (memory);
// on a file every statement waits for the access lock as long (workers).
// Readers of a memory database do not wait for the turn at all.
TEST(SqlitePool, WaitingLongerThanTheAcquireTimeoutFails) {
    testing::SqliteFileEnv env;
    for (bool in_memory : {true, false}) {
        auto options = in_memory ? sqlite_options_from_url("sqlite::memory:") : testing::file_options(env.path("t.db"));
        // One connection for the holder and one to spare, so the wait comes from the turn or the
        // file's lock and not from a lack of connections.
        options.max_connections = 2;
        // Short against the hold of 400 ms: on a file the read gives up after about 50 ms and the
        // insert about 50 ms later, both well before the holder lets go.
        options.acquire_timeout = std::chrono::milliseconds(50);
        SqlitePool pool = run_async([&] { return open_sqlite_pool(options); });
        run_async([&] { return pool.execute_batch("CREATE TABLE IF NOT EXISTS x (v INTEGER)"); });

        std::optional<std::string> write_failure, read_failure;
        std::atomic<bool> holding{false};
        {
            Loops loops(2, 1);
            boost::asio::co_spawn(
                loops[0],
                [&]() -> boost::asio::awaitable<void> {
                    // Runs no SQL; being inside with_connection is enough to make the others wait.
                    auto hold = [&](SqliteConnection&) {
                        holding = true;
                        std::this_thread::sleep_for(std::chrono::milliseconds(400));
                    };
                    co_await pool.with_connection(hold);
                },
                boost::asio::detached);
            while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            boost::asio::co_spawn(
                loops[1],
                [&]() -> boost::asio::awaitable<void> {
                    try {
                        // Each statement has its own catch, so a read that times out does not keep
                        // the write from being tried.
                        co_await pool.query("SELECT 1", SqlParams());
                    } catch (const AppError& e) {
                        read_failure = e.message();
                    }
                    try {
                        co_await pool.query("INSERT INTO x VALUES (1)", SqlParams());
                    } catch (const AppError& e) {
                        write_failure = e.message();
                    }
                },
                boost::asio::detached);
        }
        const std::optional<std::string> timed_out = "pool timed out while waiting for an open connection";
        EXPECT_EQ(write_failure, timed_out) << (in_memory ? "memory" : "file");
        EXPECT_EQ(read_failure, in_memory ? std::nullopt : timed_out) << (in_memory ? "memory" : "file");
    }
}

TEST(SqlitePool, UrlsTheDriverCannotUseAreRefused) {
    // A foreign scheme, an unknown mode and an unknown parameter. Ignoring one of them could open
    // a different database from the one meant.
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
    // A file name does not matter once mode=memory is given.
    EXPECT_TRUE(sqlite_options_from_url("sqlite://x.db?mode=memory").in_memory);
}

// The files of this process's open descriptors under `folder`, as the
// system names them (an unlinked one ends in " (deleted)").
std::vector<std::string> open_files_under(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        if (!ec && target.starts_with(folder + "/")) found.push_back(target);
    }
    return found;
}

// The bytes of every unlinked file of the store under `folder`, read through
// the descriptors the process holds.
std::string store_bytes(const std::string& folder) {
    std::string bytes;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        if (!ec && target.starts_with(folder + "/")) bytes += testing::read_file(fd.path().string());
    }
    return bytes;
}

class MemoryStore : public ::testing::Test {
protected:
    MemoryStore() {
        char pattern[] = "/tmp/korvi-store-test-XXXXXX";
        dir_ = mkdtemp(pattern);
        env_.set("KORVI_MEMORY_STORE_DIR", dir_);
        for (const char* name : {"KORVI_DB_KEY", "SQLITE_PASSWORD"}) env_.unset(name);
    }
    ~MemoryStore() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    SqlitePool open(SqlitePoolOptions options = sqlite_options_from_url("sqlite::memory:")) {
        return run_async([&] { return open_sqlite_pool(options); });
    }

    test::EnvGuard env_;
    std::string dir_;
};

// Once open, the store's folder is gone from the file system (nothing stays
// behind however the process ends, nobody else can open it), while every
// connection keeps its database, WAL and index open.
TEST_F(MemoryStore, LivesInAPrivateFolderThatIsGoneOnceOpen) {
    {
        auto options = sqlite_options_from_url("sqlite::memory:");
        options.memory_connections = 3;
        SqlitePool pool = open(options);
        run_async([&] { return pool.execute_batch("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1)"); });
        EXPECT_TRUE(std::filesystem::is_empty(dir_));
        ASSERT_TRUE(pool.memory_store());
        EXPECT_EQ(pool.memory_store()->parent, dir_);
        std::set<std::string> kinds;
        for (const std::string& file : open_files_under(dir_)) {
            EXPECT_TRUE(file.ends_with(" (deleted)")) << file;
            kinds.insert(file.substr(file.rfind('/') + 1));
        }
        EXPECT_EQ(kinds, (std::set<std::string>{"store.db (deleted)", "store.db-wal (deleted)",
                                                "store.db-shm (deleted)"}));
        EXPECT_EQ(open_files_under(dir_).size(), 2u * 3u + 1u) << "each connection its database and WAL, one index";
        EXPECT_EQ(run_async([&] { return pool.query("SELECT v FROM t", {}); }).at(0, 0), SqliteValue{std::int64_t{1}});
    }
    EXPECT_TRUE(open_files_under(dir_).empty()) << "a closed store left files open";

    env_.set("KORVI_MEMORY_STORE_DIR", dir_ + "/missing");
    try {
        open();
        ADD_FAILURE() << "opened in a missing folder";
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::DatabaseError);
        EXPECT_TRUE(e.message().starts_with("error with configuration: ")) << e.message();
    }
}

// A start-up killed between making its folder and unlinking it leaves the
// folder; the next store in the same place removes it, and only those of
// processes that are gone.
TEST_F(MemoryStore, FoldersOfEndedProcessesAreRemovedAtTheNextStart) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);
    const std::string ended = dir_ + "/korvi-store-" + std::to_string(child) + "-Ab12Cd";
    const std::string alive = dir_ + "/korvi-store-" + std::to_string(::getpid()) + "-Ef34Gh";
    const std::string other = dir_ + "/korvi-store-notapid";
    for (const std::string& folder : {ended, alive, other}) {
        std::filesystem::create_directory(folder);
        std::ofstream(folder + "/store.db") << "left";
    }
    SqlitePool pool = open();
    EXPECT_FALSE(testing::exists(ended));
    EXPECT_TRUE(testing::exists(alive + "/store.db"));
    EXPECT_TRUE(testing::exists(other + "/store.db"));
}

// With a key the pages are encrypted in memory too: neither the database nor
// its WAL holds the rows' text.
TEST_F(MemoryStore, KeyedStoreKeepsItsPagesEncrypted) {
    for (std::optional<std::string> key : {std::optional<std::string>(), std::optional<std::string>("k3y")}) {
        auto options = sqlite_options_from_url("sqlite::memory:");
        options.key = key;
        SqlitePool pool = open(options);
        run_async([&] {
            return pool.execute_batch("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('needle-in-the-store')");
        });
        const std::string bytes = store_bytes(dir_);
        EXPECT_EQ(bytes.find("needle-in-the-store") == std::string::npos, key.has_value()) << key.value_or("no key");
        EXPECT_EQ(bytes.starts_with("SQLite format 3"), !key) << key.value_or("no key");
    }
}

// A full memory file system (here the store's page limit) refuses the write
// whole with the engine's text; reads and later writes that fit go on.
TEST_F(MemoryStore, AFullStoreRefusesTheWriteWhole) {
    auto options = sqlite_options_from_url("sqlite::memory:");
    options.max_pages = 40;
    SqlitePool pool = open(options);
    run_async([&] { return pool.execute_batch("CREATE TABLE t (v BLOB)"); });
    const std::string full = "error returned from database: (code: 13) database or disk is full";
    auto insert = [&](std::int64_t bytes) {
        return run_async([&] { return pool.query("INSERT INTO t VALUES (zeroblob(?))", params(bytes)); });
    };
    int stored = 0;
    for (; stored < 200; ++stored) {
        try {
            insert(3000);
        } catch (const AppError& e) {
            EXPECT_EQ(e.kind(), AppError::Kind::DatabaseError);
            EXPECT_EQ(e.message(), full);
            break;
        }
    }
    ASSERT_GT(stored, 0);
    ASSERT_LT(stored, 200) << "the store never filled";
    auto count = [&] {
        return std::get<std::int64_t>(run_async([&] { return pool.query("SELECT count(*) FROM t", {}); }).at(0, 0));
    };
    EXPECT_EQ(count(), stored);

    // A transaction whose last step does not fit leaves nothing behind.
    run_async([&] { return pool.query("DELETE FROM t WHERE rowid = (SELECT max(rowid) FROM t)", {}); });
    try {
        run_async([&] {
            return pool.transaction([](SqliteConnection& c) {
                c.query("INSERT INTO t VALUES (zeroblob(10))");
                c.query("INSERT INTO t VALUES (zeroblob(200000))");
            });
        });
        ADD_FAILURE() << "a write past the limit succeeded";
    } catch (const AppError& e) {
        EXPECT_EQ(e.message(), full);
    }
    EXPECT_EQ(count(), stored - 1);
    insert(100);
    EXPECT_EQ(count(), stored);
}

// Keyed connections opened and closed by many threads at once all get there:
// two simultaneous opens once stuck for good inside the cipher library.
TEST(SqliteConnection, KeyedOpensAndClosesOnManyThreadsAtOnceAllFinish) {
    testing::SqliteFileEnv env;
    SqlitePoolOptions options;
    options.filename = env.path("keyed.db");
    options.open_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    options.key = "many-threads-key";
    // Creates the keyed file before the threads start, so they open an existing database. This
    // temporary connection closes at the end of the statement.
    open_sqlite_connection(options)->execute_batch("CREATE TABLE t (n INTEGER)");

    constexpr int kThreads = 8, kOpensEach = 6;
    std::atomic<int> opened{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kOpensEach; ++i) {
                // Closed at the end of each round, so opens on some threads can overlap closes on
                // others.
                auto connection = open_sqlite_connection(options);
                connection->execute_batch("SELECT count(*) FROM t");
                ++opened;
            }
        });
    for (auto& t : threads) t.join();
    // 8 threads with 6 rounds each give 48. A stuck thread would hang the join above instead of
    // failing this check.
    EXPECT_EQ(opened, kThreads * kOpensEach);
}

}  // namespace
}  // namespace korvi::db
