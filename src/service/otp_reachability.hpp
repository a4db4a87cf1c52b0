#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

namespace korvi::service {

inline constexpr std::string_view kReachabilitySetting = "KORVI_REACHABILITY_ADDRS";

// "ip:port,ip:port" (IPv6 as "[ip]:port"). None for an unset or blank setting:
// the test is then not run. Throws AppError (InternalError) for any other form.
std::optional<std::vector<boost::asio::ip::tcp::endpoint>> parse_reachability_addrs(
    std::optional<std::string_view> setting);

// True when a TCP connection to one of the addresses opens within the time
// limit per attempt, tried in order. Nothing is sent; the socket closes at once.
boost::asio::awaitable<bool> any_reachable(std::vector<boost::asio::ip::tcp::endpoint> addresses,
                                           std::chrono::milliseconds per_attempt);

}  // namespace korvi::service
