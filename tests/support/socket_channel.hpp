#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <string_view>

// Pieces the fake HTTP servers of the tests share.
namespace korvi::testing {

inline bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Blocking reads and writes over a plain socket or its TLS stream.
struct SocketChannel {
    boost::asio::ip::tcp::socket& socket;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>* tls;

    std::size_t read_some(char* buf, std::size_t n, boost::system::error_code& ec) {
        return tls ? tls->read_some(boost::asio::buffer(buf, n), ec) : socket.read_some(boost::asio::buffer(buf, n), ec);
    }
    // False when the peer has gone.
    bool write(std::string_view text) {
        boost::system::error_code ec;
        if (tls) boost::asio::write(*tls, boost::asio::buffer(text), ec);
        else boost::asio::write(socket, boost::asio::buffer(text), ec);
        return !ec;
    }
};

}  // namespace korvi::testing
