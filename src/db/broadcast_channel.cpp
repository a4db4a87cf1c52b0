#include "db/broadcast_channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <vector>

namespace korvi::db {
namespace detail {

using SignalChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
struct Signal : SignalChannel {
    using SignalChannel::SignalChannel;
};

// The timer of receive_until: when it fires it wakes the waiter with
// timed_out, and the waiter looks at the clock. Used on the waiter's
// executor only.
struct Deadline {
    Deadline(const boost::asio::any_io_executor& executor, std::shared_ptr<Signal> s)
        : timer(executor), signal(std::move(s)) {}

    static constexpr auto kNotArmed = std::chrono::steady_clock::time_point::max();
    boost::asio::steady_timer timer;
    std::shared_ptr<Signal> signal;
    std::chrono::steady_clock::time_point armed_for = kNotArmed;

    // Fires no later than `at`; an earlier firing wakes the waiter, which arms
    // it again.
    static void arm(const std::shared_ptr<Deadline>& d, std::chrono::steady_clock::time_point at) {
        if (d->armed_for <= at) return;
        d->armed_for = at;
        d->timer.expires_at(at);
        d->timer.async_wait([weak = std::weak_ptr<Deadline>(d)](boost::system::error_code ec) {
            auto self = weak.lock();
            if (ec || !self) return;  // re-armed, or the receiver is gone
            self->armed_for = kNotArmed;
            self->signal->try_send(boost::asio::error::timed_out);
        });
    }
};

// A receiver parked in receive(): its signal, and where it stands in the
// channel's list while parked (changed under the channel's mutex only).
struct Waiter {
    static constexpr std::size_t kNotParked = static_cast<std::size_t>(-1);
    std::shared_ptr<Signal> signal;
    std::size_t index = kNotParked;
};

struct BroadcastState {
    explicit BroadcastState(std::size_t cap) : capacity(cap), ring(cap) {}

    const std::size_t capacity;
    std::mutex mutex;
    std::vector<std::string> ring;  // text number n sits at n % capacity
    std::uint64_t next_seq = 0;     // number of the next text sent
    std::size_t receivers = 0;
    bool closed = false;
    std::vector<Waiter*> waiting;  // receivers parked in receive()

    std::uint64_t oldest_held() const { return next_seq > capacity ? next_seq - capacity : 0; }

    void park(Waiter& w) {
        w.index = waiting.size();
        waiting.push_back(&w);
    }
    // A wait that ends without a wake-up leaves the list at once, so that
    // cancelled waits (a keep-alive tick each) never pile up.
    void unpark(Waiter& w) {
        if (w.index == Waiter::kNotParked) return;
        Waiter* last = waiting.back();
        waiting[w.index] = last;
        last->index = w.index;
        waiting.pop_back();
        w.index = Waiter::kNotParked;
    }
    // Empties the list; the signals are woken once the lock is released.
    std::vector<std::shared_ptr<Signal>> take_waiting() {
        std::vector<std::shared_ptr<Signal>> signals;
        signals.reserve(waiting.size());
        for (Waiter* w : waiting) {
            signals.push_back(w->signal);
            w->index = Waiter::kNotParked;
        }
        waiting.clear();
        return signals;
    }

    // A woken receiver takes the lock itself. The signals are handed to their
    // own loops, one task per loop: thousands of receivers on other threads
    // would otherwise be woken one by one from the sender's thread, and the
    // streams of the sender's own loop would wait for all of them.
    static void wake(std::vector<std::shared_ptr<Signal>> signals) {
        struct Group {
            boost::asio::any_io_executor executor;
            std::vector<std::shared_ptr<Signal>> signals;
        };
        std::vector<Group> groups;
        for (auto& s : signals) {
            auto executor = s->get_executor();
            auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.executor == executor; });
            if (group == groups.end()) group = groups.insert(groups.end(), Group{std::move(executor), {}});
            group->signals.push_back(std::move(s));
        }
        for (auto& g : groups) {
            boost::asio::post(g.executor, [woken = std::move(g.signals)] {
                for (const auto& s : woken) s->try_send(boost::system::error_code{});
            });
        }
    }
};

struct BroadcastSenders {
    explicit BroadcastSenders(std::size_t capacity) : state(std::make_shared<BroadcastState>(capacity)) {}
    ~BroadcastSenders() {
        std::vector<std::shared_ptr<Signal>> woken;
        {
            std::lock_guard lock(state->mutex);
            state->closed = true;
            woken = state->take_waiting();
        }
        BroadcastState::wake(std::move(woken));
    }
    std::shared_ptr<BroadcastState> state;
};

}  // namespace detail

BroadcastSender::BroadcastSender(std::size_t capacity)
    : senders_(std::make_shared<detail::BroadcastSenders>(std::max<std::size_t>(capacity, 1))) {}

bool BroadcastSender::send(std::string text) const {
    auto& state = *senders_->state;
    std::vector<std::shared_ptr<detail::Signal>> woken;
    {
        std::lock_guard lock(state.mutex);
        if (state.receivers == 0) return false;
        state.ring[state.next_seq % state.capacity] = std::move(text);
        ++state.next_seq;
        woken = state.take_waiting();
    }
    detail::BroadcastState::wake(std::move(woken));
    return true;
}

BroadcastReceiver BroadcastSender::subscribe() const { return BroadcastReceiver(senders_->state); }

std::size_t BroadcastSender::receiver_count() const {
    std::lock_guard lock(senders_->state->mutex);
    return senders_->state->receivers;
}

std::size_t BroadcastSender::waiter_count() const {
    std::lock_guard lock(senders_->state->mutex);
    return senders_->state->waiting.size();
}

BroadcastReceiver::BroadcastReceiver(std::shared_ptr<detail::BroadcastState> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    next_ = state_->next_seq;  // only texts sent from now on
}

BroadcastReceiver::BroadcastReceiver(BroadcastReceiver&& other) noexcept
    : state_(std::move(other.state_)),
      signal_(std::move(other.signal_)),
      deadline_(std::move(other.deadline_)),
      next_(other.next_) {}

BroadcastReceiver::~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
}

std::optional<BroadcastReceiver::Received> BroadcastReceiver::try_receive() {
    std::lock_guard lock(state_->mutex);
    return take_locked();
}

std::optional<BroadcastReceiver::Received> BroadcastReceiver::take_locked() {
    auto& s = *state_;
    if (next_ < s.oldest_held()) {
        std::uint64_t missed = s.oldest_held() - next_;
        next_ = s.oldest_held();
        return Received{Lagged{missed}};
    }
    if (next_ < s.next_seq) return Received{s.ring[next_++ % s.capacity]};
    if (s.closed) return Received{Closed{}};
    return std::nullopt;
}

boost::asio::awaitable<BroadcastReceiver::Received> BroadcastReceiver::receive() {
    std::optional<Received> got = co_await wait(std::nullopt);
    co_return std::move(*got);
}

boost::asio::awaitable<std::optional<BroadcastReceiver::Received>> BroadcastReceiver::receive_until(
    std::chrono::steady_clock::time_point deadline) {
    return wait(deadline);
}

boost::asio::awaitable<std::optional<BroadcastReceiver::Received>> BroadcastReceiver::wait(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    using Clock = std::chrono::steady_clock;
    if (auto got = try_receive()) co_return got;
    if (deadline && Clock::now() >= *deadline) co_return std::nullopt;
    auto executor = co_await boost::asio::this_coro::executor;
    if (!signal_) signal_ = std::make_shared<detail::Signal>(executor, 1);
    if (deadline && !deadline_) deadline_ = std::make_shared<detail::Deadline>(executor, signal_);
    detail::Waiter waiter{signal_};
    // However the wait ends (woken, timed out, cancelled, its frame
    // destroyed), the waiter leaves the channel's list before it goes.
    struct Unpark {
        std::shared_ptr<detail::BroadcastState> state;  // its own hold: the receiver may go first
        detail::Waiter& waiter;
        ~Unpark() {
            std::lock_guard lock(state->mutex);
            state->unpark(waiter);
        }
    } unpark{state_, waiter};
    for (;;) {
        {
            std::lock_guard lock(state_->mutex);
            if (auto got = take_locked()) co_return got;
            // Parked until a send takes the list; a stale signal may wake us
            // while still parked.
            if (waiter.index == detail::Waiter::kNotParked) state_->park(waiter);
        }
        if (deadline) {
            if (Clock::now() >= *deadline) co_return std::nullopt;
            detail::Deadline::arm(deadline_, *deadline);
        }
        // A cancellation that came while the wait was not attached is not lost.
        auto cancellation = co_await boost::asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != boost::asio::cancellation_type::none)
            throw boost::system::system_error(boost::asio::error::operation_aborted);
        auto [ec] = co_await signal_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        // Woken by a send or the timer: look again.
        if (ec && ec != boost::asio::error::timed_out)
            throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
}

}  // namespace korvi::db
