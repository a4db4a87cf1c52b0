#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace korvi::db {

namespace detail {
struct BroadcastState;
struct BroadcastSenders;
struct Signal;
struct Deadline;
}  // namespace detail

class BroadcastReceiver;

// A bounded broadcast channel of texts: every receiver gets every text sent
// after it subscribed, in order. The channel keeps the last `capacity` texts;
// a receiver that falls further behind loses the oldest and is told how many.
class BroadcastSender {
public:
    explicit BroadcastSender(std::size_t capacity);

    // False when nobody is subscribed; the text is then dropped. Never waits.
    bool send(std::string text) const;
    BroadcastReceiver subscribe() const;
    std::size_t receiver_count() const;
    // Receivers waiting in receive() right now.
    std::size_t waiter_count() const;

private:
    std::shared_ptr<detail::BroadcastSenders> senders_;  // copies share it; the last one closes the channel
};

class BroadcastReceiver {
public:
    // The receiver missed this many texts; the next receive goes on with the
    // oldest text still held.
    struct Lagged {
        std::uint64_t missed;
    };
    // Every sender is gone and every text has been received.
    struct Closed {};
    using Received = std::variant<std::string, Lagged, Closed>;

    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState> state);
    BroadcastReceiver(BroadcastReceiver&& other) noexcept;
    BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver();

    // Waits for the next text, resuming on the caller's executor. One receive
    // at a time per receiver. Cancelling the wait throws operation_aborted and
    // loses no text.
    boost::asio::awaitable<Received> receive();
    // The same, but nothing once `deadline` has passed with nothing to give.
    // Its timer is armed once per deadline that comes due, not once per wait,
    // so a caller may move the deadline on at every text for free.
    boost::asio::awaitable<std::optional<Received>> receive_until(std::chrono::steady_clock::time_point deadline);
    // What receive() would give now, or nothing when it would have to wait.
    std::optional<Received> try_receive();

private:
    std::optional<Received> take_locked();
    boost::asio::awaitable<std::optional<Received>> wait(
        std::optional<std::chrono::steady_clock::time_point> deadline);

    std::shared_ptr<detail::BroadcastState> state_;
    // Made at the first wait, on the waiter's executor, and kept.
    std::shared_ptr<detail::Signal> signal_;
    std::shared_ptr<detail::Deadline> deadline_;
    std::uint64_t next_;  // sequence number of the next text for this receiver
};

}  // namespace korvi::db
