#pragma once

// Internal to the SQLite pool: waiting for a table that another connection of
// a shared cache holds, told by sqlite3_unlock_notify.

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace korvi::db::detail {

using SqliteSignal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Who waits on one connection. The engine keeps a single unlock-notify
// registration per connection, while several coroutines of its thread may be
// waiting on it at once: the registration points here and wakes them all
// (each tries again, and waits again if the table is still held).
struct UnlockWaiters {
    std::mutex mutex;
    std::condition_variable woken;
    std::uint64_t wakes = 0;                             // for a blocking wait of the owning thread
    std::vector<std::shared_ptr<SqliteSignal>> signals;  // coroutines waiting without blocking

    // The unlock-notify callback: runs on the thread that ended the blocking
    // transaction, inside the engine's lock, so it only hands out signals
    // (each posts to its coroutine's own executor).
    static void notify(void** args, int count) {
        for (int i = 0; i < count; ++i) static_cast<UnlockWaiters*>(args[i])->wake();
    }

    void wake() {
        std::vector<std::shared_ptr<SqliteSignal>> ready;
        {
            std::lock_guard lock(mutex);
            ++wakes;
            ready.swap(signals);
        }
        woken.notify_all();
        for (auto& signal : ready) signal->try_send(boost::system::error_code{});
    }

    void forget(const std::shared_ptr<SqliteSignal>& signal) {
        std::lock_guard lock(mutex);
        std::erase(signals, signal);
    }
};

}  // namespace korvi::db::detail
