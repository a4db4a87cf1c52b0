/*
 * Runs the accept loop: a new socket is bound to the loop that workers.next() picks, gets
 * TCP_NODELAY and goes to detail::start_connection along with one shared, read-only handler. The
 * loop ends once the acceptor is closed.
 */
#include "http/server.hpp"

#include "http/connection.hpp"
#include "utils/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvi::http {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<void> serve(tcp::acceptor& acceptor, Handler handler, Workers& workers, ServerOptions options) {
    auto shared = std::make_shared<const Handler>(std::move(handler));
    auto executor = co_await asio::this_coro::executor;
    auto log = util::module_logger("app_lib::server");
    while (acceptor.is_open()) {
        // The socket is registered with its worker's loop from the start.
        auto [ec, peer] = co_await acceptor.async_accept(workers.next(), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            // Closing the acceptor also ends a pending accept with an error, so this test comes
            // before any logging.
            if (!acceptor.is_open()) break;
            if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
                ec == asio::error::connection_aborted)
                continue;
            log->error("accept error: {}", ec.message());
            // Errors such as running out of file descriptors tend to last; the wait keeps the loop
            // from spinning and flooding the log.
            asio::steady_timer pause(executor, std::chrono::seconds(1));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        // Taking the error code keeps a failed option from throwing out of the accept loop.
        boost::system::error_code opt_ec;
        peer.set_option(tcp::no_delay(true), opt_ec);
        detail::start_connection(tcp::socket(std::move(peer)), shared, options);
    }
}

}  // namespace korvi::http
