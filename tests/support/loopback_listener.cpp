/*
 * Accepts TCP connections on one thread and hands each to a session thread of its own. The
 * constructor already listens, so port() works and clients can queue before start(). The accept
 * loop registers each socket under the mutex, and stop() uses that register to unblock the
 * sessions before joining them.
 */
#include "support/loopback_listener.hpp"

#include <sys/socket.h>

#include <exception>
#include <utility>

namespace korvi::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

LoopbackListener::LoopbackListener(const std::string& address) {
    tcp::endpoint endpoint(asio::ip::make_address(address), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
}

LoopbackListener::~LoopbackListener() { stop(); }

void LoopbackListener::start(Session session) {
    session_ = std::move(session);
    thread_ = std::thread([this] { accept_loop(); });
}

void LoopbackListener::accept_loop() {
    for (;;) {
        tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        // Checked before the error, as the connection that stop() makes to wake the accept must
        // not become a session.
        if (stopping_) return;
        if (ec) continue;
        std::lock_guard lock(mutex_);
        open_sockets_.insert(socket.native_handle());
        sessions_.emplace_back([this, s = std::move(socket)]() mutable {
            const int fd = s.native_handle();
            try {
                session_(s);
            } catch (const std::exception&) {
                // a client that went away mid-session
            }
            // The descriptor leaves the set before the socket closes, so stop() cannot shut down a
            // reused number.
            std::lock_guard lock(mutex_);
            open_sockets_.erase(fd);
        });
    }
}

void LoopbackListener::stop() {
    if (stopping_.exchange(true)) return;
    if (thread_.joinable()) {
        // Wake the blocking accept with one last connection.
        boost::system::error_code ec;
        tcp::socket wake(io_);
        wake.connect(acceptor_.local_endpoint(ec), ec);
        thread_.join();
    }
    std::vector<std::thread> running;
    {
        // The joins happen outside this lock because each ending session takes it.
        std::lock_guard lock(mutex_);
        for (int fd : open_sockets_) ::shutdown(fd, SHUT_RDWR);
        running.swap(sessions_);
    }
    for (auto& t : running) t.join();
}

std::uint16_t LoopbackListener::port() const { return acceptor_.local_endpoint().port(); }

}  // namespace korvi::testing
