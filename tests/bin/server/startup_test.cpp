// The real program: start-up lines, port choice and the root routes, with the
// cloud database absent (a closed port) or a throwaway PostgreSQL cluster.
#include "bin/server/process_probe.hpp"
#include "support/closed_port.hpp"
#include "support/postgres_cluster.hpp"
#include "support/test_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include <signal.h>
#include <stdlib.h>

namespace korvi::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

const std::string kRule(60, '=');
const std::string kInMemoryNotice =
    "⚠️ No PostgreSQL: data lives in an in-memory SQLite database and is lost when the server exits\n";

// A POSTGRES_URL nobody answers while `closed` lives: the default would be
// the local port 5432. The pool tries such a URL for its whole 8-second
// acquire timeout.
std::string closed_postgres_url(const ClosedPort& closed) {
    return "postgres://postgres@127.0.0.1:" + std::to_string(closed.port()) + "/korvi";
}
// One that fails at once, for the tests that only need the cloud absent.
const std::string kNoPostgres = "";

// Holds a port on 0.0.0.0 if it can; a port it cannot get is taken anyway.
// Other test programs may hold and free the same ports at the same time, so
// hold() is asked again right before each start.
class PortHolder {
public:
    explicit PortHolder(unsigned short port) : port_(port), acceptor_(io_) { hold(); }
    bool held() const { return held_; }
    bool hold() {
        if (held_) return true;
        boost::system::error_code ec;
        acceptor_.close(ec);
        tcp::endpoint endpoint(asio::ip::address_v4::any(), port_);
        acceptor_.open(endpoint.protocol(), ec);
        // As the server binds: a port left in TIME_WAIT by an earlier test is
        // still free to hold.
        if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor_.bind(endpoint, ec);
        if (!ec) acceptor_.listen(16, ec);
        held_ = !ec;
        return held_;
    }

private:
    unsigned short port_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    bool held_ = false;
};

bool can_connect(unsigned short port) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    return !ec;
}

TEST(Startup, WithoutPostgresServesFromSqliteAndPrintsTheLines) {
    PortHolder p3000(3000), p3001(3001);
    ClosedPort closed;
    ServerProcess server(KORVI_SERVER_BIN, {{"POSTGRES_URL", closed_postgres_url(closed)}});
    unsigned short port = server.wait_listening();
    ASSERT_NE(port, 0) << server.out() << server.err();

    const std::string expected_start = kRule + "\n🚀 Starting Korvi Web Backend Server (PostgreSQL Mode)\n" + kRule +
                                       "\n🌐 PostgreSQL Target: postgres://postgres@127.0.0.1:";
    EXPECT_EQ(server.out().rfind(expected_start, 0), 0u) << server.out();
    EXPECT_NE(server.out().find("\n📡 Korvi Web Backend listening on http://0.0.0.0:" + std::to_string(port) +
                                "\n💡 Web Mode: Running exclusively on PostgreSQL\n" + kInMemoryNotice),
              std::string::npos)
        << server.out();
    EXPECT_EQ(server.out().find("DISABLED"), std::string::npos);
    EXPECT_EQ(server.err().rfind("❌ Failed to connect to PostgreSQL: ", 0), 0u) << server.err();
    EXPECT_NE(server.err().find(
                  "\n   Please check POSTGRES_URL in .env or ensure PostgreSQL is running.\n"),
              std::string::npos);

    HttpConnection conn(port);
    auto root = conn.request("GET", "/");
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(root.body, "Hello from Korvi Beast Server!");
    EXPECT_EQ(root.headers.get("content-type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_EQ(root.headers.get("access-control-allow-origin").value_or(""), "*");
    auto health = conn.request("GET", "/health");
    EXPECT_EQ(health.body, "Korvi API is active");
    auto head = conn.request("HEAD", "/health");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    auto post = conn.request("POST", "/health");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.headers.get("allow").value_or(""), "GET,HEAD");
    auto preflight = conn.request("OPTIONS", "/api/nothing-here");
    EXPECT_EQ(preflight.status, 200);
    EXPECT_EQ(preflight.body, "");
    EXPECT_EQ(preflight.headers.get("access-control-allow-headers").value_or(""),
              "Authorization, Content-Type, Accept, Origin, X-Requested-With, x-auth-token");
    auto api = conn.request("GET", "/api/nothing-here");
    EXPECT_EQ(api.status, 401);
    EXPECT_EQ(api.headers.get("access-control-allow-methods").value_or(""),
              "GET, POST, PUT, DELETE, OPTIONS, PATCH");
    EXPECT_EQ(conn.request("GET", "/nothing-here").status, 404);
}

// OTP dev mode, and only it, makes the server say at start-up that codes are
// handed out in replies.
TEST(Startup, WarnsOfOtpDevMode) {
    const std::string warning = "OTP dev mode is on: one-time codes are handed out in API replies";
    const std::pair<ServerProcess::Env, bool> cases[] = {
        {{}, false},
        {{{"OTP_DEV_MODE", "1"}}, true},
        {{{"APP_ENV", "development"}, {"FORCE_DEV_MODE", "true"}}, true},
        {{{"APP_ENV", "development"}}, false},
    };
    for (const auto& [settings, warned] : cases) {
        ServerProcess::Env env = settings;
        env.push_back({"POSTGRES_URL", kNoPostgres});
        env.push_back({"SERVER_PORT", "0"});
        ServerProcess server(KORVI_SERVER_BIN, env);
        ASSERT_NE(server.wait_listening(), 0) << server.out() << server.err();
        EXPECT_EQ(server.err().find(warning) != std::string::npos, warned) << server.err();
        EXPECT_EQ(server.out().find(warning), std::string::npos);
    }
}

// A free port below the range the system hands out for port 0 and for outgoing
// connections, so that no other test's server or client is given it while the
// server under test starts.
unsigned short free_fixed_port() {
    unsigned lowest_ephemeral = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> lowest_ephemeral;
    const unsigned low = 10000, high = std::max(low + 1000, lowest_ephemeral);
    std::mt19937 pick(std::random_device{}());
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<unsigned short>(std::uniform_int_distribution<unsigned>(low, high - 1)(pick));
        if (port != 3000 && port != 3001 && PortHolder(port).held()) return port;
    }
    return free_port();
}

TEST(Startup, PortChoice) {
    PortHolder p3000(3000), p3001(3001);
    const unsigned short p = free_fixed_port();
    const std::string ps = std::to_string(p);
    struct Case {
        std::optional<std::string> server_port;
        std::optional<std::string> port;
        bool listens_on_p;  // otherwise on a port the system chose
    } cases[] = {
        {ps, std::nullopt, true},
        {"+" + ps, std::nullopt, true},
        {std::nullopt, ps, true},
        {ps, "1", true},
        {" " + ps, std::nullopt, false},
        {"-1", std::nullopt, false},
        {ps + "x", std::nullopt, false},
        {"65536", std::nullopt, false},
        {"", std::nullopt, false},
        {"abc", ps, false},  // a present SERVER_PORT never falls back to PORT
        {"0", std::nullopt, false},
    };
    for (const auto& c : cases) {
        std::string label = "SERVER_PORT=" + c.server_port.value_or("(unset)") + " PORT=" + c.port.value_or("(unset)");
        // Every other test's server takes 3000 whenever it is free, so 3000 can be
        // busy when we try to hold it and come free while our server starts: then
        // 3000 is the right answer and tells nothing about p. Such a run is done
        // again; only a run with 3000 held or 3000 not chosen is judged.
        for (int attempt = 1;; ++attempt) {
            for (int wait = 0; wait < 20 && !(p3000.hold() && p3001.hold()); ++wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const bool held_3000 = p3000.held();
            const bool held = p3001.held() && held_3000;
            ServerProcess::Env env = {{"POSTGRES_URL", kNoPostgres}};
            if (c.server_port) env.emplace_back("SERVER_PORT", *c.server_port);
            if (c.port) env.emplace_back("PORT", *c.port);
            ServerProcess server(KORVI_SERVER_BIN, env);
            unsigned short got = server.wait_listening();
            ASSERT_NE(got, 0) << label << server.err();
            if (c.listens_on_p && !held_3000 && got == 3000 && attempt < 10) continue;
            if (c.listens_on_p) {
                EXPECT_EQ(got, p) << label << " (3000 " << (held_3000 ? "held" : "not held") << ")";
            } else {
                EXPECT_NE(got, p) << label;
                if (held) {
                    EXPECT_TRUE(got != 3000 && got != 3001) << label << ": " << got;
                }
            }
            EXPECT_TRUE(can_connect(got)) << label;
            break;
        }
    }
}

TEST(Startup, PortZeroSkipsTheLastCandidate) {
    PortHolder p3000(3000);
    ServerProcess server(KORVI_SERVER_BIN, {{"POSTGRES_URL", kNoPostgres}, {"SERVER_PORT", "0"}});
    unsigned short got = server.wait_listening();
    ASSERT_NE(got, 0) << server.err();
    EXPECT_NE(got, 3001);
    if (p3000.held()) {
        EXPECT_NE(got, 3000);
    }
}

TEST(Startup, TheFirstCandidateWinsOverTheConfiguredPort) {
    if (!PortHolder(3000).held())
        GTEST_SKIP() << "port 3000 is held by another program on this machine (the suite's own servers take turns)";
    ServerProcess server(KORVI_SERVER_BIN,
                         {{"POSTGRES_URL", kNoPostgres}, {"SERVER_PORT", std::to_string(free_port())}});
    unsigned short got = server.wait_listening();
    if (got != 3000 && !PortHolder(3000).held()) GTEST_SKIP() << "another program took port 3000 meanwhile";
    EXPECT_EQ(got, 3000) << server.err();
}

TEST(Startup, PasswordsNeverReachTheConsole) {
    const std::string secret = "s3cr3t-pw";
    // A malformed port fails at once, before any connection attempt.
    const std::string url = "postgres://korvi:" + secret + "@127.0.0.1:99999/korvi?password=" + secret;
    ServerProcess server(KORVI_SERVER_BIN, {{"POSTGRES_URL", url}, {"SERVER_PORT", "0"}});
    ASSERT_NE(server.wait_listening(), 0) << server.err();
    EXPECT_NE(server.out().find("🌐 PostgreSQL Target: postgres://korvi:"), std::string::npos) << server.out();
    EXPECT_EQ(server.out().find(secret), std::string::npos) << server.out();
    EXPECT_EQ(server.err().find(secret), std::string::npos) << server.err();
}

TEST(Startup, EmptyOrForeignDatabaseUrlsFailTheConnectAndServingGoesOn) {
    for (ServerProcess::Env env : {ServerProcess::Env{{"POSTGRES_URL", ""}, {"SERVER_PORT", "0"}},
                                   ServerProcess::Env{{"DATABASE_URL", "sqlite::memory:"}, {"SERVER_PORT", "0"}}}) {
        ServerProcess server(KORVI_SERVER_BIN, env);
        unsigned short port = server.wait_listening();
        ASSERT_NE(port, 0) << server.err();
        EXPECT_NE(server.err().find("❌ Failed to connect to PostgreSQL: "), std::string::npos) << server.err();
        EXPECT_EQ(server.out().find("DISABLED"), std::string::npos);
        EXPECT_NE(server.out().find("💡 Web Mode"), std::string::npos);
        EXPECT_EQ(HttpConnection(port).request("GET", "/health").status, 200);
    }
}

// The store's folder is gone while the server runs, so a killed server
// leaves nothing behind; the line after the notice says where it lives.
TEST(Startup, TheInMemoryStoreLeavesNothingBehindEvenWhenKilled) {
    char pattern[] = "/tmp/korvi-startup-store-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    {
        ServerProcess server(KORVI_SERVER_BIN, {{"POSTGRES_URL", kNoPostgres}, {"SERVER_PORT", "0"},
                                                {"KORVI_MEMORY_STORE_DIR", dir}});
        unsigned short port = server.wait_listening();
        ASSERT_NE(port, 0) << server.err();
        EXPECT_NE(server.out().find(kInMemoryNotice + "💾 In-memory store: one private file under " + dir + " ("),
                  std::string::npos)
            << server.out();
        HttpConnection conn(port);
        EXPECT_EQ(conn.request("GET", "/health").status, 200);
        EXPECT_TRUE(std::filesystem::is_empty(dir));
        std::size_t held = 0;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(server.pid()) + "/fd")) {
            std::error_code ec;
            if (std::filesystem::read_symlink(fd.path(), ec).string().starts_with(dir + "/")) ++held;
        }
        EXPECT_GT(held, 0u) << "the store is not where the line says";
        ::kill(server.pid(), SIGKILL);
        server.wait_exit();
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    std::filesystem::remove_all(dir);
}

TEST(Startup, WithPostgresTheLinesComeInOrder) {
    KORVI_REQUIRE_POSTGRES(pg);
    const std::string url = pg.create_database();
    ServerProcess server(KORVI_SERVER_BIN, {{"POSTGRES_URL", url}, {"SERVER_PORT", "0"}});
    unsigned short port = server.wait_listening();
    ASSERT_NE(port, 0) << server.out() << server.err();
    const std::string& out = server.out();
    std::size_t pos = 0;
    for (std::string line : {std::string("🌐 PostgreSQL Target: "), std::string("✅ Successfully connected to PostgreSQL!\n"),
                             std::string("✅ PostgreSQL schema verified and up to date.\n"),
                             std::string("🚫 SQLite File: DISABLED (desktop/korvi.db is untouched)\n"),
                             std::string("🚫 SQLite-PostgreSQL Sync: DISABLED (Web runs directly on PostgreSQL)\n"),
                             std::string("📡 Korvi Web Backend listening on http://0.0.0.0:"),
                             std::string("💡 Web Mode: Running exclusively on PostgreSQL\n")}) {
        auto at = out.find(line, pos);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << out;
        pos = at + line.size();
    }
    EXPECT_EQ(server.out().find("No PostgreSQL"), std::string::npos) << out;
    EXPECT_EQ(server.out().find(pg.password()), std::string::npos);
    EXPECT_EQ(server.err(), "");
    EXPECT_EQ(pg.query_value(url, "SELECT count(*) FROM pg_tables WHERE tablename = 'tbl_user_master'"), "1");
}

// The soft limit on open files goes up to the hard one, and one line tells it
// with the bounds sized from it, or taken from the settings.
TEST(Startup, RaisesTheOpenFileLimitAndSaysItWithTheBounds) {
    LimitedBinary limited(KORVI_SERVER_BIN, 100, 400);
    struct Case {
        ServerProcess::Env settings;
        std::string line;
    } cases[] = {
        {{}, "📂 Open files: at most 400 (outgoing requests: 50 at once, 50 per user; "
             "event streams: 100, 8 per client address)\n"},
        {{{"KORVI_OUTGOING_TRANSFERS", "7"},
          {"KORVI_OUTGOING_TRANSFERS_PER_USER", "3"},
          {"KORVI_EVENT_STREAMS", "9"},
          {"KORVI_EVENT_STREAMS_PER_ADDRESS", "2"}},
         "📂 Open files: at most 400 (outgoing requests: 7 at once, 3 per user; "
         "event streams: 9, 2 per client address)\n"},
        // Only a positive whole number counts; the others' defaults follow the totals given.
        {{{"KORVI_OUTGOING_TRANSFERS", "2000"},
          {"KORVI_OUTGOING_TRANSFERS_PER_USER", "0"},
          {"KORVI_EVENT_STREAMS", "-5"},
          {"KORVI_EVENT_STREAMS_PER_ADDRESS", "many"}},
         "📂 Open files: at most 400 (outgoing requests: 2000 at once, 200 per user; "
         "event streams: 100, 8 per client address)\n"},
    };
    for (const auto& c : cases) {
        ServerProcess::Env env = c.settings;
        env.push_back({"POSTGRES_URL", kNoPostgres});
        env.push_back({"SERVER_PORT", "0"});
        ServerProcess server(limited.path(), env);
        ASSERT_NE(server.wait_listening(), 0) << server.out() << server.err();
        EXPECT_NE(server.out().find("\n" + c.line + "📡 Korvi Web Backend listening on"), std::string::npos)
            << server.out();
        EXPECT_EQ(soft_descriptor_limit(server.pid()), 400);
    }
}

}  // namespace
}  // namespace korvi::test
