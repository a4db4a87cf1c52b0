#pragma once

#include "support/loopback_listener.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvi::testing {

// A server on loopback that accepts and never answers: what a silent or
// frozen server is to the outgoing client. It reads what comes until the
// client closes, so it sees every connection end.
class SilentTarget {
public:
    SilentTarget();
    ~SilentTarget();
    SilentTarget(const SilentTarget&) = delete;
    SilentTarget& operator=(const SilentTarget&) = delete;

    std::uint16_t port() const { return listener_.port(); }
    // "http://127.0.0.1:PORT" + path.
    std::string url(std::string_view path = "/") const;

    int accepted() const { return accepted_; }
    // Accepted and not closed by the client yet; the most at once.
    int open_connections() const { return open_; }
    int most_open() const { return most_open_; }

    // Whether the condition holds within `timeout` (checked every few ms).
    bool wait_accepted_at_least(int n, std::chrono::milliseconds timeout) const;
    bool wait_open_at_most(int n, std::chrono::milliseconds timeout) const;

private:
    LoopbackListener listener_;
    std::atomic<int> accepted_{0};
    std::atomic<int> open_{0};
    std::atomic<int> most_open_{0};
};

}  // namespace korvi::testing
