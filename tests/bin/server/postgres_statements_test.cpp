// The real program on a throwaway PostgreSQL cluster: what a client sees when
// the database drops the server's connections or stops answering.
#include "support/postgres_cluster.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace korvi::test {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

const std::string kMe = "/api/auth/me";
const http::Header kBearer{"Authorization", "Bearer tok-ada"};

// The backends serving the server: every connection to its database but ours.
std::vector<int> server_backends(PostgresCluster& pg, const std::string& url) {
    std::istringstream pids(pg.query_value(
        url, "SELECT string_agg(pid::text, ' ') FROM pg_stat_activity "
             "WHERE datname = current_database() AND pid <> pg_backend_pid()"));
    std::vector<int> out;
    for (int pid; pids >> pid;) out.push_back(pid);
    return out;
}

// The server's main process: the parent of any of its backends.
int postmaster_of(int backend) {
    std::ifstream stat("/proc/" + std::to_string(backend) + "/stat");
    std::string line;
    std::getline(stat, line);
    // pid (name) state ppid ...: the name may hold spaces, so read after ')'.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    return parent;
}

struct SignedInServer {
    explicit SignedInServer(PostgresCluster& pg, ServerProcess::Env extra = {})
        : url(pg.create_database()), server(KORVI_SERVER_BIN, with_url(std::move(extra), url)) {
        port = server.wait_listening();
        pg.execute(url,
                   "INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified, token) "
                   "VALUES ('u1', 'Ada', 'ada@example.test', '', TRUE, TRUE, 'tok-ada')");
    }
    static ServerProcess::Env with_url(ServerProcess::Env env, const std::string& url) {
        env.emplace_back("POSTGRES_URL", url);
        env.emplace_back("SERVER_PORT", "0");
        return env;
    }
    HttpReply me() { return HttpConnection(port).request("GET", kMe, {}, {kBearer}); }

    std::string url;
    ServerProcess server;
    unsigned short port = 0;
};

TEST(PostgresStatements, ConnectionsKilledWhileIdleAreReplacedUnseen) {
    KORVI_REQUIRE_POSTGRES(pg);
    SignedInServer s(pg);
    ASSERT_NE(s.port, 0) << s.server.out() << s.server.err();
    const HttpReply first = s.me();
    ASSERT_EQ(first.status, 200) << first.body;

    for (int round = 0; round < 2; ++round) {
        std::vector<int> backends = server_backends(pg, s.url);
        ASSERT_FALSE(backends.empty());
        for (int pid : backends) pg.execute(pg.admin_url(), "SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
        std::this_thread::sleep_for(milliseconds(100));
        const HttpReply again = s.me();
        EXPECT_EQ(again.status, 200) << again.body;
        EXPECT_EQ(again.body, first.body);
    }
}

TEST(PostgresStatements, AFrozenDatabaseFailsRequestsAtTheStatementDeadline) {
    KORVI_REQUIRE_POSTGRES(pg);
    SignedInServer s(pg, {{"KORVI_POSTGRES_STATEMENT_TIMEOUT_MS", "300"}});
    ASSERT_NE(s.port, 0) << s.server.out() << s.server.err();
    ASSERT_EQ(s.me().status, 200);

    // The whole database server stops: its backends and the process that
    // would accept a replacement connection.
    std::vector<int> frozen_pids = server_backends(pg, s.url);
    ASSERT_FALSE(frozen_pids.empty());
    const int postmaster = postmaster_of(frozen_pids.front());
    ASSERT_GT(postmaster, 1);
    frozen_pids.push_back(postmaster);
    HttpReply login;
    auto started = Clock::now();
    {
        FrozenProcesses frozen(frozen_pids);
        login = HttpConnection(s.port).request("POST", "/api/auth/login",
                                               R"({"email":"ada@example.test","password":"secret-pass"})",
                                               {{"Content-Type", "application/json"}});
    }
    auto took = Clock::now() - started;

    EXPECT_EQ(login.status, 500) << login.body;
    EXPECT_NE(login.body.find("statement timed out after 300 ms"), std::string::npos) << login.body;
    EXPECT_LT(took, milliseconds(5000));
    // The timed-out connection was dropped and a fresh one serves the next
    // requests; the server goes on.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s.me().status, 200);
    EXPECT_EQ(HttpConnection(s.port).request("GET", "/health").status, 200);
}

}  // namespace
}  // namespace korvi::test
