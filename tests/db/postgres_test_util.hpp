#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>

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
    // Waits for outstanding work instead of stopping: a job that finished on
    // another thread pool may still hold a work guard on this io_context.
    ~AsyncRunner() {
        guard_.reset();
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

// Collects what the storage layer logs ("app_lib::db") while it lives.
struct CapturedLog {
    std::ostringstream out;
    std::shared_ptr<spdlog::logger> logger;
    CapturedLog() {
        logger = std::make_shared<spdlog::logger>("app_lib::db", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
        logger->set_pattern("%l %v");
        spdlog::register_logger(logger);
    }
    ~CapturedLog() { spdlog::drop("app_lib::db"); }
    std::size_t times(const std::string& text) const {
        std::string all = out.str();
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }
};

}  // namespace korvi::db::testing
