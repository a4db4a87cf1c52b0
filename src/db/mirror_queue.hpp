#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace korvi::db {

namespace detail {
struct MirrorQueueCore;
}

// One copy of a change into the cloud database. It throws when the copy
// failed; the queue logs that.
using MirrorTask = std::function<boost::asio::awaitable<void>()>;

inline constexpr std::size_t kMirrorQueueCapacity = 10'000;

// The cloud copies of local writes, one FIFO per AppState: tasks run one at a
// time in the order they were queued, so successive changes of one row reach
// the cloud database in order. Tasks run on the executor given by the push
// that found the queue idle. Copies of the handle share the queue.
class MirrorQueue {
public:
    explicit MirrorQueue(std::size_t capacity = kMirrorQueueCapacity);

    // Queues the task and returns at once, never waiting. False when the queue
    // already holds `capacity` tasks: the task is dropped with a warning (the
    // cloud copy is then missing, the local write stands). `kind` and `row_id`
    // name the task in log lines; a failed task is logged at warning level.
    bool push(const boost::asio::any_io_executor& executor, std::string kind, std::string row_id,
              MirrorTask task) const;

    // Queues the task and waits until it has run (for the steps that must be in
    // the cloud database before the request is answered). False when the task
    // was refused; a failure of the task is logged, not thrown.
    // With g++ 12, pass a named task: a temporary inside co_await is freed twice.
    boost::asio::awaitable<bool> run(std::string kind, std::string row_id, MirrorTask task) const;

    // Waits until every task queued before the call has run.
    boost::asio::awaitable<void> drained() const;

    // Tasks queued and not yet finished, the running one included.
    std::size_t size() const;

private:
    std::shared_ptr<detail::MirrorQueueCore> core_;
};

}  // namespace korvi::db
