/*
 * Runs one script of statements through Store against SQLite and PostgreSQL and expects the same
 * results from both. Each Statement pairs the PostgreSQL text with the SQLite text, and kEngine
 * returns a different name from each, which shows the form that ran. The tests open a pool, wrap
 * it in a Store and hand it to exercise, whose steps build on the rows of earlier steps. The last
 * test checks how Store::from picks between the two pools of one AppState.
 */
#include "db/store.hpp"

#include "db/app_state.hpp"

#include "db/row_reader_sources.hpp"
#include "db/sqlite_test_util.hpp"
#include "support/postgres_cluster.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace korvi::db;
using korvi::AppError;
using korvi::db::testing::run_async;
using boost::asio::awaitable;

namespace {

// Both readers look the column up by name and want a plain string, so a NULL name is a decoding
// error and not an empty name.
struct NameRow {
    std::string name;
    static NameRow from_pg_row(const PgRows& rows, std::size_t i) { return {get<std::string>(rows, i, "name")}; }
    static NameRow from_sqlite_row(const SqliteRows& rows, std::size_t i) { return {get<std::string>(rows, i, "name")}; }
};

const Statement kCreate{"CREATE TABLE people (id BIGINT PRIMARY KEY, name VARCHAR)",
                        "CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT)"};
const Statement kInsert{"INSERT INTO people (id, name) VALUES ($1, $2)", "INSERT INTO people (id, name) VALUES (?, ?)"};
// With a null name and a lowest id of 2, this turns just the second of the two inserted rows into
// one that NameRow cannot read.
const Statement kRename{"UPDATE people SET name = $1 WHERE id >= $2", "UPDATE people SET name = ? WHERE id >= ?"};
const Statement kByMinId{"SELECT name FROM people WHERE id >= $1 ORDER BY id",
                         "SELECT name FROM people WHERE id >= ? ORDER BY id"};
const Statement kCount{"SELECT COUNT(*) FROM people", "SELECT COUNT(*) FROM people"};
// Each engine runs only its own form.
const Statement kEngine{"SELECT 'postgres'::text AS name", "SELECT 'sqlite' AS name"};
const Statement kBroken{"SELECT * FROM missing_table", "SELECT * FROM missing_table"};

// Turns an expected failure into its message. An awaitable does not start until it is awaited, so
// the work runs inside the try block and its AppError lands here; other exception types pass
// through. Work that succeeds yields "no failure", which matches none of the expected texts.
awaitable<std::string> failure_of(awaitable<void> work) {
    try {
        co_await std::move(work);
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::DatabaseError);
        co_return e.message();
    }
    co_return std::string("no failure");
}

// These wrappers drop the result, because failure_of takes awaitable<void> while the fetch calls
// produce rows.
awaitable<void> fetch_one_none(const Store& store) { co_await store.fetch_one<NameRow>(kByMinId, params(std::int64_t{100})); }
awaitable<void> fetch_all_with_null(const Store& store) { co_await store.fetch_all<NameRow>(kByMinId, params(std::int64_t{0})); }
awaitable<void> run_broken(const Store& store) { co_await store.execute(kBroken, {}); }

// The same checks on either engine; `engine` is the name the engine's form reports.
awaitable<void> exercise(const Store& store, std::string engine) {
    // The checks here are EXPECT and not ASSERT, since a fatal assertion expands to a plain
    // return, which a coroutine may not contain.
    EXPECT_EQ((co_await store.fetch_one<NameRow>(kEngine, {})).name, engine);
    EXPECT_EQ(store.is_cloud(), engine == "postgres");

    co_await store.execute(kCreate, {});
    EXPECT_EQ(co_await store.execute(kInsert, params(1, "Ann")), 1);
    // The quotes inside the name show that a bound value comes back unchanged.
    EXPECT_EQ(co_await store.execute(kInsert, params(2, "Bo \"B\"")), 1);
    EXPECT_EQ(co_await store.fetch_scalar<std::int64_t>(kCount, {}), 2);

    auto all = co_await store.fetch_all<NameRow>(kByMinId, params(std::int64_t{0}));
    EXPECT_EQ(all.size(), 2u);
    // The size check above does not stop the function, so back() is guarded against an empty
    // result.
    EXPECT_EQ(all.empty() ? "" : all.back().name, "Bo \"B\"");
    auto first = co_await store.fetch_optional<NameRow>(kByMinId, params(std::int64_t{2}));
    EXPECT_TRUE(first && first->name == "Bo \"B\"");
    EXPECT_FALSE(co_await store.fetch_optional<NameRow>(kByMinId, params(std::int64_t{100})));
    EXPECT_EQ((co_await store.fetch_all<NameRow>(kByMinId, params(std::int64_t{100}))).size(), 0u);

    EXPECT_EQ(co_await failure_of(fetch_one_none(store)),
              "no rows returned by a query that expected to return at least one row");
    // Just the prefix is compared, as the rest is the engine's own wording.
    EXPECT_TRUE((co_await failure_of(run_broken(store))).starts_with("error returned from database: "));

    // One row that does not read fails the whole call.
    EXPECT_EQ(co_await store.execute(kRename, params(std::monostate{}, std::int64_t{2})), 1);
    EXPECT_EQ(co_await failure_of(fetch_all_with_null(store)),
              "error occurred while decoding column \"name\": unexpected null; the field is not optional");
}

}  // namespace

TEST(Store, RunsTheSqliteFormOnTheLocalPool) {
    run_async([]() -> awaitable<void> {
        auto pool = co_await open_sqlite_pool(sqlite_options_from_url("sqlite::memory:"));
        // The temporary Store lives until the end of this full expression, which includes the
        // await, so the reference held by exercise stays valid.
        co_await exercise(Store(pool), "sqlite");
    });
}

TEST(Store, RunsThePostgresFormOnTheCloudPool) {
    KORVI_REQUIRE_POSTGRES(pg);
    std::string url = pg.create_database();
    run_async([&]() -> awaitable<void> {
        auto pool = co_await open_postgres_pool(url, PgPoolSettings{});
        co_await exercise(Store(pool), "postgres");
    });
}

TEST(Store, FromStateTakesTheCloudPoolOnceOneIsStored) {
    KORVI_REQUIRE_POSTGRES(pg);
    std::string url = pg.create_database();
    run_async([&]() -> awaitable<void> {
        auto state = AppState::create(co_await open_sqlite_pool(sqlite_options_from_url("sqlite::memory:")));
        // Taken while the state has just the local pool; the order of this call and set_cloud_pool
        // is what the test is about.
        Store before = co_await Store::from(state);
        EXPECT_FALSE(before.is_cloud());
        EXPECT_EQ((co_await before.fetch_one<NameRow>(kEngine, {})).name, "sqlite");

        co_await set_cloud_pool(state, co_await open_postgres_pool(url, PgPoolSettings{}));
        Store after = co_await Store::from(state);
        EXPECT_TRUE(after.is_cloud());
        EXPECT_EQ((co_await after.fetch_one<NameRow>(kEngine, {})).name, "postgres");
        // A store already obtained keeps its engine for the rest of its operation.
        EXPECT_EQ((co_await before.fetch_one<NameRow>(kEngine, {})).name, "sqlite");
    });
}
