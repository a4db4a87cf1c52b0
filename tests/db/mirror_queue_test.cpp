#include "db/mirror_queue.hpp"
#include "error/app_error.hpp"
#include "postgres_test_util.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <vector>

using namespace korvi::db;
using korvi::db::testing::AsyncRunner;
using korvi::db::testing::CapturedLog;
namespace asio = boost::asio;

namespace {

using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Gives the thread to other work, so that tasks would interleave if the queue let them.
asio::awaitable<void> yield() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace

TEST(MirrorQueueTest, TasksRunOneAtATimeInQueueOrderOnSeveralThreads) {
    AsyncRunner runner(4);
    MirrorQueue queue;
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    auto task_for = [&](int i) -> MirrorTask {
        return [&, i]() -> asio::awaitable<void> {
            if (running.fetch_add(1) != 0) ++overlaps;
            co_await yield();
            {
                std::lock_guard lock(mutex);
                order.push_back(i);
            }
            co_await yield();
            running.fetch_sub(1);
        };
    };
    // Four runner threads would be free to run tasks in parallel.
    auto executor = runner.io().get_executor();
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(queue.push(executor, "tab", std::to_string(i), task_for(i)));
    runner.run([&] { return queue.drained(); });
    EXPECT_EQ(overlaps.load(), 0);
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(queue.size(), 0u);
}

TEST(MirrorQueueTest, RunWaitsForItsTaskAfterTheOnesQueuedBefore) {
    AsyncRunner runner(2);
    MirrorQueue queue;
    std::vector<std::string> done;
    MirrorTask create = [&]() -> asio::awaitable<void> {
        co_await yield();
        done.push_back("create");
    };
    MirrorTask remove = [&]() -> asio::awaitable<void> {
        done.push_back("delete");
        co_return;
    };
    queue.push(runner.io().get_executor(), "create_tab", "t1", create);
    runner.run([&]() -> asio::awaitable<void> {
        bool ran = co_await queue.run("delete_tab", "t1", remove);
        EXPECT_TRUE(ran);
        // Both ran by the time run() returns: the delete cannot be overtaken by the create.
        EXPECT_EQ(done, (std::vector<std::string>{"create", "delete"}));
    });
}

TEST(MirrorQueueTest, AFailedTaskIsLoggedWithItsKindAndRowAndTheNextOneStillRuns) {
    CapturedLog log;
    log.set_level(spdlog::level::warn);
    AsyncRunner runner(1);
    MirrorQueue queue;
    bool later_ran = false;
    auto executor = runner.io().get_executor();
    queue.push(executor, "update_tab", "tab_42", []() -> asio::awaitable<void> {
        throw korvi::AppError::database("error returned from database: boom");
        co_return;
    });
    queue.push(executor, "update_tab", "tab_43", [&]() -> asio::awaitable<void> {
        later_ran = true;
        co_return;
    });
    runner.run([&] { return queue.drained(); });
    EXPECT_TRUE(later_ran);
    EXPECT_EQ(log.times("warning mirror task update_tab tab_42 failed: DatabaseError(\"error returned from database: boom\")"), 1u)
        << log.text();
    EXPECT_EQ(log.times("tab_43"), 0u);
}

TEST(MirrorQueueTest, AFullQueueRefusesNewTasksWithAWarningUntilItDrains) {
    CapturedLog log;
    log.set_level(spdlog::level::warn);
    AsyncRunner runner(2);
    MirrorQueue queue(3);
    Gate gate(runner.io(), 1);
    std::atomic<int> ran{0};
    auto counted = [&]() -> MirrorTask {
        return [&]() -> asio::awaitable<void> {
            ++ran;
            co_return;
        };
    };
    auto executor = runner.io().get_executor();
    // The first task holds the queue until the gate opens.
    EXPECT_TRUE(queue.push(executor, "tab", "blocker", [&]() -> asio::awaitable<void> {
        auto opened = asio::as_tuple(asio::use_awaitable);
        co_await gate.async_receive(opened);
        ++ran;
    }));
    EXPECT_TRUE(queue.push(executor, "tab", "a", counted()));
    EXPECT_TRUE(queue.push(executor, "tab", "b", counted()));
    EXPECT_FALSE(queue.push(executor, "tab", "c", counted()));
    MirrorTask refused = counted();
    EXPECT_FALSE(runner.run([&] { return queue.run("delete_tab", "d", refused); })) << "a refused wait returns at once";
    EXPECT_EQ(queue.size(), 3u);
    gate.try_send(boost::system::error_code{});
    runner.run([&] { return queue.drained(); });
    EXPECT_TRUE(queue.push(executor, "tab", "e", counted())) << "room again once drained";
    runner.run([&] { return queue.drained(); });
    EXPECT_EQ(ran.load(), 4);
    EXPECT_EQ(log.times("mirror queue full (3 tasks): tab c dropped"), 1u) << log.text();
    EXPECT_EQ(log.times("mirror queue full (3 tasks): delete_tab d dropped"), 1u);
}
