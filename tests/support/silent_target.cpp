#include "support/silent_target.hpp"

#include <array>
#include <thread>

namespace korvi::testing {

namespace {

template <class Holds>
bool wait_for(std::chrono::milliseconds timeout, Holds holds) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

SilentTarget::SilentTarget() {
    listener_.start([this](boost::asio::ip::tcp::socket& socket) {
        ++accepted_;
        const int now = ++open_;
        for (int most = most_open_; now > most && !most_open_.compare_exchange_weak(most, now);) {
        }
        std::array<char, 4096> sink;
        boost::system::error_code ec;
        while (!ec) socket.read_some(boost::asio::buffer(sink), ec);
        --open_;
    });
}

SilentTarget::~SilentTarget() { listener_.stop(); }

std::string SilentTarget::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

bool SilentTarget::wait_accepted_at_least(int n, std::chrono::milliseconds timeout) const {
    return wait_for(timeout, [&] { return accepted_ >= n; });
}

bool SilentTarget::wait_open_at_most(int n, std::chrono::milliseconds timeout) const {
    return wait_for(timeout, [&] { return open_ <= n; });
}

}  // namespace korvi::testing
