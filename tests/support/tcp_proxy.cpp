#include "support/tcp_proxy.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <array>

namespace korvi::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Copies what one end sends to the other; false once either end is done.
bool pass_on(int from, int to) {
    std::array<char, 16384> buffer;
    ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
    if (n <= 0) return false;
    for (ssize_t sent = 0; sent < n;) {
        ssize_t m = ::send(to, buffer.data() + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
        if (m <= 0) return false;
        sent += m;
    }
    return true;
}

}  // namespace

TcpProxy::TcpProxy(std::uint16_t target_port) : target_port_(target_port) {
    listener_.start([this](tcp::socket& client) { forward(client); });
}

TcpProxy::~TcpProxy() {
    cut();
    listener_.stop();
}

void TcpProxy::cut() {
    std::lock_guard lock(mutex_);
    cut_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

void TcpProxy::restore() {
    std::lock_guard lock(mutex_);
    cut_ = false;
}

void TcpProxy::forward(tcp::socket& client) {
    asio::io_context io;
    tcp::socket upstream(io);
    {
        std::lock_guard lock(mutex_);
        if (cut_) return;  // the client sees its connection closed
    }
    upstream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), target_port_));
    const int ends[2] = {client.native_handle(), upstream.native_handle()};
    {
        std::lock_guard lock(mutex_);
        if (cut_) return;
        open_.insert(ends, ends + 2);
    }
    pollfd watched[2] = {{ends[0], POLLIN, 0}, {ends[1], POLLIN, 0}};
    for (bool open = true; open;) {
        if (::poll(watched, 2, -1) < 0) break;
        for (int i = 0; i < 2 && open; ++i)
            if (watched[i].revents != 0) open = pass_on(ends[i], ends[1 - i]);
    }
    std::lock_guard lock(mutex_);
    for (int fd : ends) {
        ::shutdown(fd, SHUT_RDWR);
        open_.erase(fd);
    }
}

}  // namespace korvi::testing
