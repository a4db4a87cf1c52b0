#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <concepts>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace korvi::test {

// Runs one coroutine to its end on a fresh io_context on this thread, returns
// once no work is left, and hands back its result (or rethrows its exception).
template <class T>
T run_async(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return result.get();
}

// The same for the coroutine that make() starts; make lives until it ends.
template <std::invocable MakeAwaitable>
auto run_async(MakeAwaitable make) {
    return run_async(make());
}

// A running io_context on its own threads, as in the server: work started on
// it (pool upkeep, background sends) goes on between calls. Declare it before
// what runs on it (or reset it after), so that goes first.
class AsyncRunner {
public:
    explicit AsyncRunner(unsigned threads) : guard_(boost::asio::make_work_guard(io_)) {
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    // Waits for outstanding work instead of stopping: a job that finished on
    // another thread pool may still be on its way back to this io_context.
    ~AsyncRunner() {
        guard_.reset();
        for (auto& t : threads_) t.join();
    }
    AsyncRunner(const AsyncRunner&) = delete;
    AsyncRunner& operator=(const AsyncRunner&) = delete;

    // Runs the coroutine to its end on the runner's threads; its result or exception.
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
    }
    template <std::invocable MakeAwaitable>
    auto run(MakeAwaitable make) {
        return run(make());
    }

    boost::asio::io_context& io() { return io_; }

private:
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    std::vector<std::thread> threads_;
};

}  // namespace korvi::test
