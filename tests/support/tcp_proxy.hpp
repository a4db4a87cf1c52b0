#pragma once

#include "support/loopback_listener.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>

namespace korvi::testing {

// A loopback port that forwards every connection to another loopback port,
// so that a test can take a server away from its clients and give it back
// without stopping it (the shared PostgreSQL cluster serves other tests):
//
//   TcpProxy proxy(pg.port());   // connect through proxy.port()
//   proxy.cut();                 // open connections end, new ones close at once
//   proxy.restore();             // new connections are forwarded again
class TcpProxy {
public:
    explicit TcpProxy(std::uint16_t target_port);
    ~TcpProxy();
    TcpProxy(const TcpProxy&) = delete;
    TcpProxy& operator=(const TcpProxy&) = delete;

    std::uint16_t port() const { return listener_.port(); }
    void cut();
    void restore();

private:
    void forward(boost::asio::ip::tcp::socket& client);

    const std::uint16_t target_port_;
    std::mutex mutex_;
    bool cut_ = false;
    std::set<int> open_;           // both ends of every forwarded connection
    LoopbackListener listener_;    // last: its sessions stop before the rest goes
};

}  // namespace korvi::testing
