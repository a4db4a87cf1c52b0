/*
 * Reads a setting of two network addresses and tests whether either accepts a TCP connection.
 * parse_reachability_addrs turns the text into endpoints or throws, and any_reachable takes such a
 * list and tries it one address at a time, each under its own timer.
 */
#include "service/otp_reachability.hpp"

#include "error/app_error.hpp"
#include "utils/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>

namespace korvi::service {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

AppError malformed() {
    return AppError::internal(
        "KORVI_REACHABILITY_ADDRS must hold two addresses as ip:port,ip:port.");
}

tcp::endpoint parse_endpoint(std::string_view text) {
    text = util::trim_white_space(text);
    // The last colon separates the port, as an IPv6 address has colons of its own: [::1]:443
    // splits into [::1] and 443, and the brackets are then removed.
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) throw malformed();
    std::string_view host = text.substr(0, colon), port_text = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The end test refuses trailing characters such as 443x, and an empty port fails in
    // from_chars.
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || port == 0 || port > 65535)
        throw malformed();
    boost::system::error_code bad;
    // Accepts only literal addresses; a host name is an error and is not looked up.
    auto address = asio::ip::make_address(std::string(host), bad);
    if (bad) throw malformed();
    return {address, static_cast<unsigned short>(port)};
}

}  // namespace

std::optional<std::vector<tcp::endpoint>> parse_reachability_addrs(
    std::optional<std::string_view> setting) {
    if (!setting || util::trim_white_space(*setting).empty()) return std::nullopt;
    std::string_view text = *setting;
    std::size_t comma = text.find(',');
    if (comma == std::string_view::npos || text.find(',', comma + 1) != std::string_view::npos)
        throw malformed();
    return std::vector<tcp::endpoint>{parse_endpoint(text.substr(0, comma)),
                                      parse_endpoint(text.substr(comma + 1))};
}

// The list is taken by value so that the coroutine owns it while suspended. An empty list gives
// false.
asio::awaitable<bool> any_reachable(std::vector<tcp::endpoint> addresses,
                                    std::chrono::milliseconds per_attempt) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    for (const auto& endpoint : addresses) {
        tcp::socket socket(executor);
        asio::steady_timer timer(executor, per_attempt);
        // Whichever finishes first cancels the other. With as_tuple an error arrives as a value,
        // so a refused connection ends the wait at once and the next address is tried without
        // waiting for the timer.
        auto outcome = co_await (
            socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable)) ||
            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        // Index 0 means the connection attempt finished before the timer; its error code must also
        // be clear.
        if (outcome.index() == 0 && !std::get<0>(std::get<0>(outcome))) co_return true;
    }
    co_return false;
}

}  // namespace korvi::service
