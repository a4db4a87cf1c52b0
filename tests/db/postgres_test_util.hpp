#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>
#include <vector>

namespace korvi::db::testing {

// A running multi-thread io_context, as in the server: pools opened on it keep
// their background upkeep going between calls. Declare it before any pool, so
// the pools are gone before it stops.
class AsyncRunner {
public:
    explicit AsyncRunner(unsigned threads = 4) : guard_(io_.get_executor()) {
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~AsyncRunner() {
        guard_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    // Runs the coroutine that make() returns to its end; its result or exception.
    template <class MakeAwaitable>
    auto run(MakeAwaitable make) {
        return boost::asio::co_spawn(io_, make(), boost::asio::use_future).get();
    }

    boost::asio::io_context& io() { return io_; }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

}  // namespace korvi::db::testing
