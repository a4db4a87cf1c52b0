// The server's whole route table for the event-stream benchmark, plus two
// routes only this program has: POST /bench/publish?workspace_id=ID publishes
// one workspace notice, GET /bench/receivers answers the channel's receiver
// count. Listens on 127.0.0.1 and the port given (0: any); prints
// "listening on PORT".
#include "db/app_state.hpp"
#include "db/sqlite_init.hpp"
#include "db/workspace_events.hpp"
#include "http/server.hpp"
#include "http/workers.hpp"
#include "router/mod.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace asio = boost::asio;
using namespace korvi;

namespace {

// Walks the pairs from left to right and returns the first value whose key is exactly name.
// Testing for '=' right behind the prefix keeps workspace_id2=7 from answering for workspace_id.
// The value is returned as it was sent, with no percent-decoding; a missing key and an empty value
// both give an empty string.
std::string query_value(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        if (pair.substr(0, name.size()) == name && pair.size() > name.size() && pair[name.size()] == '=')
            return std::string(pair.substr(name.size() + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

asio::awaitable<void> serve_bench(http::Workers& workers, unsigned short port) {
    db::SqlitePool pool = co_await db::init_sqlite(std::string("sqlite::memory:"));
    db::AppState state = db::AppState::create(std::move(pool));
    http::Handler app = router::create_router(state);
    // state and app are captured by copy, but the coroutine reads them through the closure, so the
    // Handler has to outlive each response still in progress.
    http::Handler bench = [state, app](http::Request& req) -> asio::awaitable<http::Response> {
        if (req.method == "POST" && req.path == "/bench/publish") {
            db::publish_workspace_event(state, query_value(req.query, "workspace_id"), "collections_updated");
            co_return http::Response::text("ok", 200);
        }
        if (req.path == "/bench/receivers")
            co_return http::Response::text(std::to_string(state.workspace_events.receiver_count()), 200);
        co_return co_await app(req);
    };

    asio::ip::tcp::acceptor acceptor(co_await asio::this_coro::executor);
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    // Asks the acceptor for the port because with port 0 the system chose it. The flush matters
    // when stdout is a pipe: the line would otherwise sit in the buffer while a script waits for
    // it.
    std::printf("listening on %u\n", acceptor.local_endpoint().port());
    std::fflush(stdout);
    co_await http::serve(acceptor, std::move(bench), workers);
}

}  // namespace

int main(int argc, char** argv) {
    unsigned short port = argc > 1 ? static_cast<unsigned short>(std::atoi(argv[1])) : 0;
    http::Workers workers(http::affinity_cpu_count());
    // Runs when serve_bench returns or throws. The captured workers stays valid because main is
    // waiting in join at that point.
    asio::co_spawn(workers.loop(0), serve_bench(workers, port), [&](std::exception_ptr e) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& err) {
                std::fprintf(stderr, "bench server failed: %s\n", err.what());
            }
        }
        workers.stop();
    });
    workers.start();
    workers.join();
    // Reached once serving has ended, which counts as a failure here even without an exception.
    return 1;
}
