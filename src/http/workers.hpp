#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace korvi::http {

// The server's event loops: one io_context per worker thread, each run by
// exactly that one thread. A connection, its HTTP/2 streams and whatever its
// requests start (but the runs of a benchmark, spread over all loops) live on
// one loop, so they never contend with other workers for an epoll instance, a
// completion queue or a lock; per-loop services (one curl multi handle per
// loop, one SQLite connection per thread) need no lock.
class Workers {
public:
    // `count` loops (at least one); no thread runs them until start().
    explicit Workers(unsigned count);
    // Stops, joins, waits for the blocking jobs still on their way back into a
    // loop, then tears the loops down in two steps: every loop drops its
    // pending work first while all of them still exist, so a coroutine frame
    // of one loop may still close a socket or timer of another.
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    std::size_t size() const { return loops_.size(); }
    boost::asio::io_context& loop(std::size_t index) { return *loops_.at(index); }
    boost::asio::any_io_executor executor(std::size_t index) { return loop(index).get_executor(); }
    // Every loop's executor, in order.
    std::vector<boost::asio::any_io_executor> executors();
    // The loops in turn, for spreading accepted connections.
    boost::asio::io_context& next();

    // One thread per loop. An exception that escapes a handler is logged once
    // on "app_lib::server" and the loop runs on.
    void start();
    // Every loop returns from run() as soon as it can.
    void stop();
    // Waits for the threads started by start().
    void join();

private:
    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
    std::vector<Guard> guards_;  // a loop without work keeps running until stop()
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> turn_{0};
};

// The CPUs of this process's affinity mask (at least one).
unsigned affinity_cpu_count();

}  // namespace korvi::http
