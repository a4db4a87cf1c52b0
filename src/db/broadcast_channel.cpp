#include "db/broadcast_channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <vector>

namespace korvi::db {
namespace detail {

using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct BroadcastState {
    explicit BroadcastState(std::size_t cap) : capacity(cap), ring(cap) {}

    const std::size_t capacity;
    std::mutex mutex;
    std::vector<std::string> ring;  // text number n sits at n % capacity
    std::uint64_t next_seq = 0;     // number of the next text sent
    std::size_t receivers = 0;
    bool closed = false;
    std::vector<std::shared_ptr<Signal>> waiting;  // receivers parked in receive()

    std::uint64_t oldest_held() const { return next_seq > capacity ? next_seq - capacity : 0; }

    // Signals go out after the lock is released: a woken receiver takes it.
    static void wake(std::vector<std::shared_ptr<Signal>>& signals) {
        for (auto& s : signals) s->try_send(boost::system::error_code{});
        signals.clear();
    }
};

struct BroadcastSenders {
    explicit BroadcastSenders(std::size_t capacity) : state(std::make_shared<BroadcastState>(capacity)) {}
    ~BroadcastSenders() {
        std::vector<std::shared_ptr<Signal>> woken;
        {
            std::lock_guard lock(state->mutex);
            state->closed = true;
            woken.swap(state->waiting);
        }
        BroadcastState::wake(woken);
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
        woken.swap(state.waiting);
    }
    detail::BroadcastState::wake(woken);
    return true;
}

BroadcastReceiver BroadcastSender::subscribe() const { return BroadcastReceiver(senders_->state); }

std::size_t BroadcastSender::receiver_count() const {
    std::lock_guard lock(senders_->state->mutex);
    return senders_->state->receivers;
}

BroadcastReceiver::BroadcastReceiver(std::shared_ptr<detail::BroadcastState> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    next_ = state_->next_seq;  // only texts sent from now on
}

BroadcastReceiver::BroadcastReceiver(BroadcastReceiver&& other) noexcept
    : state_(std::move(other.state_)), next_(other.next_) {}

BroadcastReceiver::~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
}

std::optional<BroadcastReceiver::Received> BroadcastReceiver::try_receive() {
    std::lock_guard lock(state_->mutex);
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
    std::shared_ptr<detail::Signal> signal;
    for (;;) {
        if (auto got = try_receive()) co_return std::move(*got);
        if (!signal) signal = std::make_shared<detail::Signal>(co_await boost::asio::this_coro::executor, 1);
        {
            std::lock_guard lock(state_->mutex);
            // A text may have come since the look above; the signal then fires at once.
            if (next_ < state_->next_seq || state_->closed) continue;
            state_->waiting.push_back(signal);
        }
        auto [ec] = co_await signal->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    }
}

}  // namespace korvi::db
