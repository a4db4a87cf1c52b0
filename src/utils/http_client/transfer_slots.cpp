#include "utils/http_client/transfer_slots.hpp"

#include "utils/http_client/options.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace korvi::http_client {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct Waiter;

// A user's transfers: those in flight, its waiters that have the user's room
// and wait for the server's (`ready`), and those that wait for the user's own
// room, oldest first.
struct UserSlots {
    const std::string* name = nullptr;  // its key in the map
    std::size_t in_flight = 0;
    std::size_t ready = 0;
    std::deque<std::shared_ptr<Waiter>> blocked;
    bool idle() const { return in_flight == 0 && ready == 0 && blocked.empty(); }
};

// A suspended execution. Its timer runs on the execution's own loop: waking it
// is cancelling the timer there.
struct Waiter {
    Waiter(const asio::any_io_executor& executor, UserSlots* user, std::uint64_t seq)
        : timer(executor), user(user), seq(seq) {}
    asio::steady_timer timer;
    UserSlots* user;
    std::uint64_t seq;  // arrival order
    bool in_ready = false;
    bool admitted = false;
};

struct SlotAccess {
    static TransferSlot make(UserSlots* user) {
        TransferSlot slot;
        slot.user_ = user;
        return slot;
    }
    static UserSlots* user(TransferSlot& slot) { return static_cast<UserSlots*>(slot.user_); }
    static void clear(TransferSlot& slot) { slot.user_ = nullptr; }
};

namespace {

// One lock for all: every step under it is a handful of counter and queue
// operations.
class Slots {
public:
    // Admitted at once (a slot), refused (a failure), or to wait (a waiter).
    struct Entry {
        TransferSlot slot;
        std::string failure;
        std::shared_ptr<Waiter> waiter;
    };

    Entry enter(std::string_view user, const asio::any_io_executor& executor) {
        const TransferBounds bounds = transfer_bounds();
        std::lock_guard lock(mutex_);
        auto [it, added] = users_.try_emplace(std::string(user));
        UserSlots& u = it->second;
        u.name = &it->first;
        Entry entry;
        const bool user_room = u.in_flight + u.ready < bounds.per_user;
        if (user_room && ready_.empty() && in_flight_ < bounds.total) {
            admit(u);
            entry.slot = SlotAccess::make(&u);
            return entry;
        }
        if (waiting_ >= bounds.total) {
            entry.failure = "Too Many Requests: the server has " + std::to_string(bounds.total) +
                            " outgoing requests in flight and as many waiting";
        } else if (!user_room && u.blocked.size() + u.ready >= bounds.per_user) {
            entry.failure = "Too Many Requests: this user has " + std::to_string(bounds.per_user) +
                            " outgoing requests in flight and as many waiting";
        }
        if (!entry.failure.empty()) {
            if (u.idle()) users_.erase(it);
            return entry;
        }
        entry.waiter = std::make_shared<Waiter>(executor, &u, next_seq_++);
        ++waiting_;
        if (user_room) {
            to_ready(entry.waiter);
        } else {
            u.blocked.push_back(entry.waiter);
        }
        return entry;
    }

    // After the waiter's wait: its slot when it was admitted meanwhile, else
    // nothing and it has left the queues.
    TransferSlot leave(const std::shared_ptr<Waiter>& w) {
        const TransferBounds bounds = transfer_bounds();
        std::lock_guard lock(mutex_);
        if (w->admitted) return SlotAccess::make(w->user);
        UserSlots& u = *w->user;
        --waiting_;
        if (w->in_ready) {
            ready_.erase(w->seq);
            --u.ready;
            promote(u, bounds);
            dispatch(bounds);
        } else {
            u.blocked.erase(std::find(u.blocked.begin(), u.blocked.end(), w));
        }
        erase_if_idle(u);
        return {};
    }

    void release(UserSlots* u) {
        const TransferBounds bounds = transfer_bounds();
        std::lock_guard lock(mutex_);
        --in_flight_;
        --u->in_flight;
        promote(*u, bounds);
        dispatch(bounds);
        erase_if_idle(*u);
    }

    std::size_t in_flight() {
        std::lock_guard lock(mutex_);
        return in_flight_;
    }
    std::size_t waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

private:
    void admit(UserSlots& u) {
        ++in_flight_;
        ++u.in_flight;
    }

    void to_ready(const std::shared_ptr<Waiter>& w) {
        w->in_ready = true;
        ++w->user->ready;
        ready_.emplace(w->seq, w);
    }

    // The user's oldest blocked waiters take the user's room that came free.
    void promote(UserSlots& u, const TransferBounds& bounds) {
        while (!u.blocked.empty() && u.in_flight + u.ready < bounds.per_user) {
            to_ready(u.blocked.front());
            u.blocked.pop_front();
        }
    }

    // The oldest ready waiters take the server's room that came free.
    void dispatch(const TransferBounds& bounds) {
        while (in_flight_ < bounds.total && !ready_.empty()) {
            std::shared_ptr<Waiter> w = std::move(ready_.begin()->second);
            ready_.erase(ready_.begin());
            w->in_ready = false;
            --w->user->ready;
            --waiting_;
            admit(*w->user);
            w->admitted = true;
            asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
        }
    }

    void erase_if_idle(UserSlots& u) {
        if (u.idle()) users_.erase(*u.name);
    }

    std::mutex mutex_;
    std::unordered_map<std::string, UserSlots> users_;
    std::map<std::uint64_t, std::shared_ptr<Waiter>> ready_;
    std::size_t in_flight_ = 0;
    std::size_t waiting_ = 0;
    std::uint64_t next_seq_ = 0;
};

Slots& slots() {
    static Slots instance;
    return instance;
}

}  // namespace

TransferSlot& TransferSlot::operator=(TransferSlot&& other) noexcept {
    if (this != &other) {
        release();
        user_ = other.user_;
        other.user_ = nullptr;
    }
    return *this;
}

void TransferSlot::release() {
    if (UserSlots* user = SlotAccess::user(*this)) {
        SlotAccess::clear(*this);
        slots().release(user);
    }
}

asio::awaitable<SlotWait> take_transfer_slot(std::string_view user, std::chrono::milliseconds timeout) {
    SlotWait result;
    Slots::Entry entry = slots().enter(user, co_await asio::this_coro::executor);
    if (!entry.waiter) {
        result.slot = std::move(entry.slot);
        result.failure = std::move(entry.failure);
        co_return result;
    }
    // Whatever ends the wait (a cancellation before it began, the frame
    // destroyed with its loop), the waiter leaves the queues.
    struct Leave {
        std::shared_ptr<Waiter> waiter;
        TransferSlot slot;
        bool left = false;
        void now() {
            slot = slots().leave(waiter);
            left = true;
        }
        ~Leave() {
            if (!left) now();
        }
    } leave{std::move(entry.waiter), TransferSlot{}, false};
    const auto start = Clock::now();
    leave.waiter->timer.expires_at(start + timeout);
    // Ends when a slot is handed over, the time is up, or the caller is cancelled.
    co_await leave.waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    result.waited = Clock::now() - start;
    leave.now();
    result.slot = std::move(leave.slot);
    if (result.slot) co_return result;
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        result.failure = "Network Error: the request was cancelled";
    } else {
        result.failure = "Request Timeout: no outgoing request slot came free within " +
                         std::to_string(timeout.count()) + " ms";
    }
    co_return result;
}

std::size_t transfers_in_flight() { return slots().in_flight(); }
std::size_t transfers_waiting() { return slots().waiting(); }

}  // namespace korvi::http_client
