#include "utils/offload.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace korvi::util {
namespace {

namespace asio = boost::asio;

// Holds the worker thread inside the destruction of the job's moved-from
// shells once the job has run, until the caller says it is done.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    std::thread::id caller = std::this_thread::get_id();
    bool called = false;
    bool released = false;
    bool timed_out = false;
};

struct HeldJob {
    std::shared_ptr<Gate> gate;
    bool moved_from = false;

    explicit HeldJob(std::shared_ptr<Gate> g) : gate(std::move(g)) {}
    HeldJob(HeldJob&& other) noexcept : gate(other.gate) { other.moved_from = true; }
    int operator()() {
        std::lock_guard lock(gate->m);
        gate->called = true;
        return 7;
    }
    ~HeldJob() {
        if (!moved_from || std::this_thread::get_id() == gate->caller) return;
        std::unique_lock lock(gate->m);
        if (!gate->called) return;
        if (!gate->cv.wait_for(lock, std::chrono::seconds(2), [&] { return gate->released; })) gate->timed_out = true;
    }
};

// Once the result is back, the caller's io_context owes the worker nothing:
// it may run out of work, stop and be destroyed while the worker thread is
// still finishing the job.
TEST(RunBlocking, CallerContextRunsOutOfWorkOnceTheResultArrives) {
    auto gate = std::make_shared<Gate>();
    asio::thread_pool workers(1);
    {
        auto io = std::make_unique<asio::io_context>();
        std::optional<int> got;
        asio::co_spawn(
            *io, [&]() -> asio::awaitable<void> { got = co_await run_blocking(workers, HeldJob(gate)); },
            asio::detached);
        while (!got) io->run_one();
        EXPECT_EQ(*got, 7);
        io->run();  // returns only when no work is left on this context
        io.reset();
    }
    {
        std::lock_guard lock(gate->m);
        gate->released = true;
    }
    gate->cv.notify_all();
    workers.join();
    EXPECT_FALSE(gate->timed_out) << "the worker kept work counted on the caller's io_context";
}

}  // namespace
}  // namespace korvi::util
