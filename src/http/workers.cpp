/*
 * Owns one io_context per worker and the threads that run them. The constructor pairs each loop
 * with a work guard, start() puts each loop on a thread in run_loop, and next() hands the loops
 * out round robin. Teardown depends on its order: stop, join, wait for offloaded jobs, release the
 * guards, drop pending work in every loop, and only then destroy the loops.
 */
#include "http/workers.hpp"

#include "utils/log.hpp"
#include "utils/offload.hpp"

#include <sched.h>

#include <algorithm>
#include <exception>

namespace korvi::http {

namespace asio = boost::asio;

namespace {

// An io_context whose pending work can be dropped before it is destroyed.
struct Loop : asio::io_context {
    // Concurrency hint 1: one thread runs it; other threads may still post.
    Loop() : asio::io_context(1) {}
    using asio::execution_context::shutdown;
};

void run_loop(asio::io_context& io) {
    auto log = util::module_logger("app_lib::server");
    for (;;) {
        try {
            // After an exception run() may be called again without restart(), so the remaining
            // handlers still get their turn.
            io.run();
            return;
        } catch (const std::exception& e) {
            log->error("worker loop: escaped exception: {}", e.what());
        } catch (...) {
            log->error("worker loop: escaped exception of unknown type");
        }
    }
}

}  // namespace

Workers::Workers(unsigned count) {
    count = std::max(1u, count);
    loops_.reserve(count);
    guards_.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        loops_.push_back(std::make_unique<Loop>());
        guards_.push_back(asio::make_work_guard(*loops_.back()));
    }
}

Workers::~Workers() {
    stop();
    join();
    // A blocking job still running (a mail on its way) posts into its loop.
    for (auto& loop : loops_) util::wait_for_returns(*loop);
    // The guards refer to the loops, so they must go first.
    guards_.clear();
    for (auto& loop : loops_) static_cast<Loop&>(*loop).shutdown();
    loops_.clear();
}

std::vector<asio::any_io_executor> Workers::executors() {
    std::vector<asio::any_io_executor> all;
    for (std::size_t i = 0; i < size(); ++i) all.push_back(executor(i));
    return all;
}

asio::io_context& Workers::next() {
    // Relaxed order is enough because only the counter itself is shared. With three loops, turns
    // 0, 1, 2, 3 give loops 0, 1, 2, 0.
    return *loops_[turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

void Workers::start() {
    for (auto& loop : loops_) threads_.emplace_back([&io = *loop] { run_loop(io); });
}

void Workers::stop() {
    for (auto& loop : loops_) loop->stop();
}

void Workers::join() {
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
    threads_.clear();
}

unsigned affinity_cpu_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    // hardware_concurrency() may return 0 when the count is unknown.
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace korvi::http
