#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace korvi::testing {

// The listening half of the fake servers: a blocking accept on a loopback
// address in a thread of its own, and a thread per accepted connection that
// runs `session` on it (an exception ends that session only). stop(), also
// run by the destructor, wakes the accept, shuts every open connection down
// and joins every thread; a server calls it before its own state goes.
class LoopbackListener {
public:
    using Session = std::function<void(boost::asio::ip::tcp::socket&)>;

    explicit LoopbackListener(const std::string& address = "127.0.0.1");
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    void start(Session session);
    void stop();
    std::uint16_t port() const;

private:
    void accept_loop();

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    Session session_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::thread> sessions_;
    std::set<int> open_sockets_;
};

}  // namespace korvi::testing
