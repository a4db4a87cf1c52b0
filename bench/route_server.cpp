// The server's whole route table over an in-memory local store filled from a
// seed script, for the route benchmarks (bench/*.sh):
//
//   route_server statement NAME              # a route's statement: PostgreSQL form, then SQLite form
//   route_server serve SEED PEER_DB PORT
//
// serve runs SEED on the fresh store, copies the store into PEER_DB (a plain,
// unencrypted file, so that the peer works on the same schema and rows) and
// serves on 127.0.0.1:PORT with one worker per CPU of the affinity mask.
#include "db/app_state.hpp"
#include "db/sqlite_pool.hpp"
#include "http/server.hpp"
#include "http/workers.hpp"
#include "router/mod.hpp"
#include "service/environment_service.hpp"
#include "service/http_benchmark.hpp"
#include "service/tab_service.hpp"
#include "service/workspace_access.hpp"
#include "service/workspace_service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

namespace asio = boost::asio;
using namespace korvi;

namespace {

asio::awaitable<void> serve(http::Workers& workers, std::string seed, std::string peer_db, unsigned short port) {
    db::SqlitePool pool = co_await db::init_sqlite(std::string("sqlite::memory:"));
    co_await pool.execute_batch(std::move(seed));
    auto copy = [peer_db](db::SqliteConnection& c) {
        c.query("ATTACH DATABASE ? AS peer KEY ''", db::params(peer_db));
        c.query("SELECT sqlcipher_export('peer')");
        c.query("DETACH DATABASE peer");
    };
    co_await pool.with_connection(copy);

    http::Handler app = router::create_router(db::AppState::create(std::move(pool)));
    asio::ip::tcp::acceptor acceptor(co_await asio::this_coro::executor,
                                     {asio::ip::make_address("127.0.0.1"), port});
    service::http_client_service::spread_benchmark_runs(workers.executors());
    std::cout << "listening on " << acceptor.local_endpoint().port() << std::endl;
    co_await http::serve(acceptor, std::move(app), workers);
}

// The statements a benchmark's reference runs beside the route, by name.
const std::map<std::string, std::function<const db::Statement&()>> kStatements = {
    {"workspace_list", service::workspace_access::visible_workspaces_statement},
    {"environment_list", service::environment_service::list_by_workspace_statement},
    {"environment_find", service::environment_service::find_statement},
    {"environment_key_values", service::environment_service::detail_key_values_statement},
    {"invite_list", service::workspace_service::my_invites_statement},
    {"member_list", service::workspace_service::member_list_statement},
    {"invite_stale", service::workspace_service::stale_invite_statement},
    {"invite_purge", service::workspace_service::invite_purge_statement},
    {"feature_flag_list", service::workspace_service::feature_flag_list_statement},
};

// The saved-request routes' statements, under their own names.
const db::Statement* tab_statement(const std::string& name) {
    static const service::tab_service::NamedStatements all = service::tab_service::route_statements();
    for (const auto& [key, statement] : all)
        if (key == name) return &statement;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "statement" && argc == 3 && kStatements.contains(argv[2])) {
        const db::Statement& s = kStatements.at(argv[2])();
        std::cout << s.postgres << "\n" << s.sqlite << "\n";
        return 0;
    }
    if (mode == "statement" && argc == 3) {
        if (const db::Statement* s = tab_statement(argv[2])) {
            std::cout << s->postgres << "\n" << s->sqlite << "\n";
            return 0;
        }
    }
    if (mode != "serve" || argc != 5) {
        std::cerr << "usage: route_server statement NAME | serve SEED PEER_DB PORT\n";
        return 2;
    }
    std::ifstream in(argv[2]);
    std::stringstream seed;
    seed << in.rdbuf();

    http::Workers workers(http::affinity_cpu_count());
    asio::co_spawn(workers.loop(0), serve(workers, seed.str(), argv[3], static_cast<unsigned short>(std::atoi(argv[4]))),
                   [&](std::exception_ptr e) {
                       if (e) {
                           try {
                               std::rethrow_exception(e);
                           } catch (const std::exception& err) {
                               std::cerr << "failed: " << err.what() << std::endl;
                           }
                       }
                       workers.stop();
                   });
    workers.start();
    workers.join();
    return 0;
}
