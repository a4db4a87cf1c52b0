/*
 * Runs mirror tasks one at a time, in the order they were queued, on a coroutine that exists only
 * while there is work. push() and run() both go through enqueue(), which appends under the mutex
 * and starts run_all() when no runner is active. run() and drained() also wait on a signal that
 * run_all() sends once it is done with their entry. The runner holds its own reference to the
 * core, so queued work can outlive the queue object.
 */
#include "db/mirror_queue.hpp"

#include "db/log.hpp"

#include "error/app_error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/spdlog.h>

#include <deque>
#include <mutex>

namespace korvi::db {
namespace detail {

namespace asio = boost::asio;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

void log_warning(const std::string& text) { log_event(spdlog::level::warn, text); }

struct MirrorEntry {
    std::string kind;
    std::string row_id;
    MirrorTask task;
    std::shared_ptr<Signal> done;  // set when someone waits for the task
};

struct MirrorQueueCore {
    explicit MirrorQueueCore(std::size_t cap) : capacity(cap) {}

    const std::size_t capacity;
    mutable std::mutex mutex;
    std::deque<MirrorEntry> waiting;
    bool running = false;  // a runner coroutine is draining `waiting`
    // 1 while the runner is busy with an entry it has already taken out of `waiting`, else 0.
    std::size_t active = 0;

    // `beyond_capacity` is for the drain marker, which copies nothing.
    bool enqueue(const asio::any_io_executor& executor, std::shared_ptr<MirrorQueueCore> self, MirrorEntry entry,
                 bool beyond_capacity) {
        bool start = false;
        {
            std::lock_guard lock(mutex);
            // The running task counts too: with capacity 2, one active and one waiting entry make
            // the next push fail.
            if (!beyond_capacity && waiting.size() + active >= capacity) {
                log_warning("mirror queue full (" + std::to_string(capacity) + " tasks): " + entry.kind + " " +
                            entry.row_id + " dropped, the cloud database lacks this change");
                return false;
            }
            waiting.push_back(std::move(entry));
            // Only the caller that flips the flag starts a runner, so two never overlap. The
            // runner clears it under this same mutex on finding the list empty, so an entry added
            // right after that gets a new runner.
            start = !std::exchange(running, true);
        }
        if (start) asio::co_spawn(executor, run_all(std::move(self)), asio::detached);
        return true;
    }

    static asio::awaitable<void> run_all(std::shared_ptr<MirrorQueueCore> core) {
        for (;;) {
            MirrorEntry entry;
            {
                std::lock_guard lock(core->mutex);
                if (core->waiting.empty()) {
                    core->running = false;
                    co_return;
                }
                entry = std::move(core->waiting.front());
                core->waiting.pop_front();
                core->active = 1;
            }
            std::string failure;
            // A throwing task is logged and the loop goes on, so later entries still run.
            try {
                if (entry.task) co_await entry.task();
            } catch (...) {
                failure = error::describe_failure(std::current_exception());
            }
            if (!failure.empty()) log_warning("mirror task " + entry.kind + " " + entry.row_id + " failed: " + failure);
            {
                std::lock_guard lock(core->mutex);
                core->active = 0;
            }
            // Sent after `active` is back to 0, so the woken waiter no longer finds its own task
            // in size().
            if (entry.done) entry.done->try_send(boost::system::error_code{});
        }
    }
};

}  // namespace detail

namespace asio = boost::asio;

MirrorQueue::MirrorQueue(std::size_t capacity) : core_(std::make_shared<detail::MirrorQueueCore>(capacity)) {}

bool MirrorQueue::push(const asio::any_io_executor& executor, std::string kind, std::string row_id,
                       MirrorTask task) const {
    detail::MirrorEntry entry{std::move(kind), std::move(row_id), std::move(task), nullptr};
    return core_->enqueue(executor, core_, std::move(entry), false);
}

namespace {

asio::awaitable<bool> enqueue_and_wait(const std::shared_ptr<detail::MirrorQueueCore>& core,
                                       detail::MirrorEntry entry, bool beyond_capacity) {
    auto executor = co_await asio::this_coro::executor;
    // One buffered slot keeps the signal when the task finishes before the receive below has
    // started.
    auto done = std::make_shared<detail::Signal>(executor, 1);
    entry.done = done;
    if (!core->enqueue(executor, core, std::move(entry), beyond_capacity)) co_return false;
    auto signalled = asio::as_tuple(asio::use_awaitable);
    co_await done->async_receive(signalled);
    // True means the entry was accepted, not that its task succeeded.
    co_return true;
}

}  // namespace

asio::awaitable<bool> MirrorQueue::run(std::string kind, std::string row_id, MirrorTask task) const {
    detail::MirrorEntry entry{std::move(kind), std::move(row_id), std::move(task), nullptr};
    co_return co_await enqueue_and_wait(core_, std::move(entry), false);
}

asio::awaitable<void> MirrorQueue::drained() const {
    // With no task to run, the marker completes when the runner reaches it, after everything
    // queued earlier; entries pushed later are not waited for.
    detail::MirrorEntry marker{"drain", "", nullptr, nullptr};
    co_await enqueue_and_wait(core_, std::move(marker), true);
}

std::size_t MirrorQueue::size() const {
    std::lock_guard lock(core_->mutex);
    return core_->waiting.size() + core_->active;
}

}  // namespace korvi::db
