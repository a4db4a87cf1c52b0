// The worker loops under load: connections spread over the loops, and a
// request that awaits PostgreSQL, the SQLite pool or a blocking job resumes
// on the loop of its own connection.
#include "db/postgres_pool.hpp"
#include "db/sqlite_pool.hpp"
#include "http/workers.hpp"
#include "support/postgres_cluster.hpp"
#include "support/test_server.hpp"
#include "utils/offload.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace korvi::http {
namespace {

namespace asio = boost::asio;
using test::HttpConnection;
using test::TestServer;

TEST(Workers, RequestsStayOnTheLoopOfTheirConnectionAcrossAwaits) {
    KORVI_REQUIRE_POSTGRES(pg);
    const std::string url = pg.create_database();
    constexpr int kLoops = 4, kConnections = 16, kRequestsEach = 48;

    TestServer server({}, {}, kLoops);
    db::PgPoolSettings settings;
    settings.max_connections = 4;
    db::PgPool cloud = server.run([&] { return db::open_postgres_pool(url, settings); });
    db::SqlitePool local = server.run([] { return db::open_sqlite_pool(db::sqlite_options_from_url("sqlite::memory:")); });
    server.run([&]() -> asio::awaitable<void> { co_await local.execute_batch("CREATE TABLE hits (n INTEGER)"); });

    std::mutex mutex;
    std::map<std::string, std::thread::id> loop_of_connection;
    std::atomic<int> other_loop{0}, moved{0};
    server.set_handler([&](Request& req) -> asio::awaitable<Response> {
        const auto started_on = std::this_thread::get_id();
        {
            std::lock_guard lock(mutex);
            auto [at, first] = loop_of_connection.emplace(std::string(req.headers.get("x-conn").value_or("")), started_on);
            if (!first && at->second != started_on) ++other_loop;
        }
        if (req.path == "/pg") {
            std::string sql = "SELECT $1::int + 1";
            auto params = db::params(std::int64_t{1});
            co_await cloud.query(std::move(sql), std::move(params));
        } else if (req.path == "/write") {
            std::string sql = "INSERT INTO hits VALUES (?)";
            auto params = db::params(std::int64_t{1});
            co_await local.query(std::move(sql), std::move(params));
        } else if (req.path == "/read") {
            std::string sql = "SELECT count(*) FROM hits";
            co_await local.query(std::move(sql), {});
        } else {
            auto job = [] { return 1; };
            co_await util::run_blocking(util::blocking_workers(), job);
        }
        if (std::this_thread::get_id() != started_on) ++moved;
        co_return Response::text("ok", 200);
    });

    const char* paths[] = {"/pg", "/write", "/read", "/blocking"};
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kConnections; ++c) {
        clients.emplace_back([&, c] {
            HttpConnection conn(server.port());
            for (int i = 0; i < kRequestsEach; ++i) {
                auto reply = conn.request("GET", paths[(c + i) % 4], {}, {{"X-Conn", std::to_string(c)}});
                if (reply.status == 200) ++ok;
            }
        });
    }
    for (auto& t : clients) t.join();

    EXPECT_EQ(ok, kConnections * kRequestsEach);
    EXPECT_EQ(other_loop, 0) << "a connection's requests ran on more than one loop";
    EXPECT_EQ(moved, 0) << "a request resumed on another loop than it started on";
    std::set<std::thread::id> loops;
    for (const auto& [conn, loop] : loop_of_connection) loops.insert(loop);
    EXPECT_EQ(loops.size(), std::size_t{kLoops}) << "connections were not spread over every loop";

    std::string count_sql = "SELECT count(*) FROM hits";
    auto rows = server.run([&] { return local.query(count_sql, {}); });
    EXPECT_EQ(std::get<std::int64_t>(rows.at(0, 0)), kConnections * kRequestsEach / 4) << "a write was lost";
}

// A blocking job still running when the loops go (a mail on its way at the
// end of a test) posts its result back into its loop: the loop must outlive it.
TEST(Workers, DestructionWaitsForBlockingJobsOnTheirWayBack) {
    asio::thread_pool pool(1);
    std::atomic<bool> job_done{false};
    {
        Workers workers(2);
        workers.start();
        std::promise<void> started;
        auto job = [&] {
            started.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            job_done = true;
        };
        auto call = [&pool, job]() -> asio::awaitable<void> { co_await util::run_blocking(pool, job); };
        asio::co_spawn(workers.loop(1), call(), asio::detached);
        started.get_future().wait();
    }
    EXPECT_TRUE(job_done) << "the loops were destroyed before the job posted back";
    pool.join();
}

}  // namespace
}  // namespace korvi::http
