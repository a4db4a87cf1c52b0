// Connecting a cloud database at run time and pulling a workspace row from it,
// over the whole server on loopback.
#include "db/postgres_pool.hpp"
#include "db/store.hpp"
#include "router/route_harness.hpp"
#include "router/sync_router.hpp"
#include "service/sync_service.hpp"
#include "service/workspace_access.hpp"
#include "support/closed_port.hpp"
#include "support/command.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace korvi::test {
namespace {

using namespace std::chrono_literals;

const std::string kLoopbackOnly =
    error_body("Forbidden", "Connecting a cloud database is allowed only from the server's own machine.");

std::string connect_body(const std::string& url) { return R"({"connection_url":")" + url + "\"}"; }

// The cloud schema, the account and then `script` in a database.
boost::asio::awaitable<void> prepare_cloud(std::string url, SignedInUser user, std::string script) {
    db::PgPool pool = co_await db::connect_postgres(url);
    db::Store store(pool);
    co_await write_signed_in_user(store, user);
    if (!script.empty()) co_await pool.execute_simple(script);
}

// Every module logger at trace, into one text, while it lives.
class AllLogs {
public:
    AllLogs() {
        for (const char* target : {"app_lib::db", "app_lib::server", "app_lib::router::auth_middleware",
                                   "app_lib::service::sync_service", "app_lib::service::user_service"})
            util::module_logger(target);
        std::vector<std::string> names;
        spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) { names.push_back(l->name()); });
        for (const auto& name : names) captures_.push_back(std::make_unique<LogCapture>(name));
    }
    std::string text() const {
        std::string all;
        for (const auto& c : captures_) all += c->text();
        return all;
    }

private:
    std::vector<std::unique_ptr<LogCapture>> captures_;
};

class SyncRoutes : public ::testing::Test {
protected:
    SyncRoutes() {
        for (const char* name : kOutsideSettings) env.unset(name);
    }
    void SetUp() override {
        harness_.emplace();
        harness_->serve();
        ann_ = harness_->seed_signed_in_user("ann@example.test", "Ann");
    }
    void TearDown() override { harness_.reset(); }

    RouteHarness& harness() { return *harness_; }
    // A new cloud database holding its schema, Ann's account (token included:
    // after the switch the token middleware looks for her there) and `script`.
    std::string cloud_database(const std::string& script = {}) {
        std::string url = PostgresCluster::instance().create_database();
        harness().run(prepare_cloud(url, ann_, script));
        return url;
    }
    HttpReply connect(const std::string& url) {
        return harness().post("/api/sync/connect", connect_body(url), ann_.token);
    }
    bool has_cloud_pool() { return harness().state().cloud_pool.get().has_value(); }
    std::string local_scalar(const std::string& sql) {
        db::Store local(harness().state().sqlite_pool);
        return harness().run(local.fetch_scalar<std::string>(db::Statement{{}, sql}, {}));
    }

    EnvGuard env;  // first member: restored after the server is gone
    std::optional<RouteHarness> harness_;
    SignedInUser ann_;
};

TEST_F(SyncRoutes, ConnectIsForCallersOnThisMachineOnly) {
    // The handler itself, with a built request: no traffic leaves loopback.
    http::Handler routes = router::sync_router::routes(harness().state()).into_handler();
    struct Case {
        const char* peer;
        bool allowed;
    } cases[] = {
        {"192.0.2.1", false},  {"10.0.0.7", false},        {"::ffff:192.0.2.1", false}, {"2001:db8::1", false},
        {"", false},           {"localhost", false},       {"128.0.0.1", false},        {"127.0.0.1", true},
        {"127.200.3.4", true}, {"::ffff:127.0.0.1", true}, {"::1", true},
    };
    for (const auto& c : cases) {
        http::Request req;
        req.method = "POST";
        req.path = "/sync/connect";
        req.body = "not json";
        req.peer_address = c.peer;
        // What a proxy would add counts for nothing.
        req.headers.set("x-forwarded-for", "127.0.0.1");
        req.headers.set("forwarded", "for=127.0.0.1");
        http::Response res = harness().run(routes(req));
        if (c.allowed) {
            // Past the check, the body is read (and refused: no JSON content type).
            EXPECT_EQ(res.status, 415) << c.peer << ": " << res.body;
        } else {
            EXPECT_EQ(res.status, 403) << c.peer;
            EXPECT_EQ(res.body, kLoopbackOnly) << c.peer;
        }
    }
    // Over HTTP the token comes first.
    EXPECT_EQ(harness().post("/api/sync/connect", connect_body("postgres://127.0.0.1/db")).status, 401);
    EXPECT_FALSE(has_cloud_pool());
}

TEST_F(SyncRoutes, AFailedConnectLeavesTheStoreAsItWas) {
    KORVI_REQUIRE_POSTGRES(pg);
    // A URL that asks for the server's own files is refused before any traffic.
    auto sslkey = connect("postgres://postgres:s3cretpw@127.0.0.1:" + std::to_string(pg.port()) +
                          "/postgres?sslkey=%2Fetc%2Fssl%2Fprivate%2Fk.pem");
    EXPECT_EQ(sslkey.status, 400);
    EXPECT_EQ(sslkey.body, error_body("BadRequest", "invalid connection URL: the parameter sslkey is not accepted"));

    ClosedPort closed_port;
    auto closed = connect("postgres://postgres:s3cretpw@127.0.0.1:" + std::to_string(closed_port.port()) + "/postgres");
    EXPECT_EQ(closed.status, 500);
    EXPECT_EQ(closed.body, error_body("DatabaseError", "pool timed out while waiting for an open connection"));

    // libpq must not take the password from the server account's password file.
    std::string url = cloud_database();
    std::string passfile = ::testing::TempDir() + "sync_pgpass";
    std::ofstream(passfile) << "127.0.0.1:" << pg.port() << ":*:postgres:" << pg.password() << "\n";
    ::chmod(passfile.c_str(), 0600);
    env.set("PGPASSFILE", passfile.c_str());
    auto no_password = connect("postgres://postgres@127.0.0.1:" + std::to_string(pg.port()) + "/" +
                               PostgresCluster::database_name(url));
    EXPECT_EQ(no_password.status, 500);
    EXPECT_EQ(no_password.body, error_body("DatabaseError", "error returned from database: fe_sendauth: no password supplied"));
    std::remove(passfile.c_str());

    EXPECT_FALSE(has_cloud_pool());
    EXPECT_EQ(harness().get("/api/documents?user_id=" + ann_.id, ann_.token).body, "[]");
}

// A URL the caller got wrong is their fault (400), checked before any
// traffic, and the store stays as it was.
TEST_F(SyncRoutes, MalformedUrlsAreRefusedAsBadRequests) {
    const std::string base = "postgres://u:s3cretpw@127.0.0.1:5432/db";
    std::string many = base + "?";
    for (int i = 0; i < 20000; ++i) many += (i ? "&p" : "p") + std::to_string(i) + "=1";
    const std::pair<std::string, std::string> cases[] = {
        {base + "?SSLKEY=/x", "invalid URI query parameter"},
        {base + "?sslkey", "missing key/value separator"},
        {"postgres://u:s3cretpw@127.0.0.1:99999/db", "a port must be a number from 1 to 65535"},
        {"postgres://u:s3cretpw@127.0.0.1:-1/db", "a port must be a number from 1 to 65535"},
        {"postgres://u:s3cretpw@a.test:5432,b.test:0/db", "a port must be a number from 1 to 65535"},
        {base + "?port=54x", "a port must be a number from 1 to 65535"},
        {base + "?sslmode=bogus", "sslmode must be"},
        {"postgres://u:s3cret%zzpw@127.0.0.1/db", "invalid connection URL"},
        {many, "invalid URI query parameter"},
    };
    for (const auto& [url, reason] : cases) {
        SCOPED_TRACE(url.substr(0, 60));
        HttpReply reply = connect(url);
        EXPECT_EQ(reply.status, 400) << reply.body.substr(0, 200);
        EXPECT_EQ(reply.body.rfind(R"({"error":{"message":"invalid connection URL: )", 0), 0u) << reply.body.substr(0, 200);
        EXPECT_NE(reply.body.find(reason), std::string::npos) << reply.body.substr(0, 200);
        EXPECT_NE(reply.body.find(R"("type":"BadRequest")"), std::string::npos);
        EXPECT_EQ(reply.body.find("s3cret"), std::string::npos);
    }
    EXPECT_FALSE(has_cloud_pool());
}

TEST_F(SyncRoutes, AConnectedDatabaseServesTheRequestsAfterIt) {
    KORVI_REQUIRE_POSTGRES(pg);
    AllLogs logs;
    std::string url = cloud_database();
    std::vector<HttpReply> replies;

    replies.push_back(connect("postgres://postgres:s3cretWRONGpw@127.0.0.1:" + std::to_string(pg.port()) + "/" +
                              PostgresCluster::database_name(url)));
    EXPECT_EQ(replies.back().status, 500);
    EXPECT_NE(replies.back().body.find("password authentication failed"), std::string::npos) << replies.back().body;
    EXPECT_FALSE(has_cloud_pool());

    replies.push_back(connect(url));
    EXPECT_EQ(replies.back().status, 200);
    EXPECT_EQ(replies.back().body, "true");
    replies.push_back(harness().post("/api/workspaces", R"({"name":"Made after the switch"})", ann_.token));
    EXPECT_EQ(replies.back().status, 200) << replies.back().body;
    EXPECT_EQ(pg.query_value(url, "SELECT COUNT(*) FROM tbl_wordspace WHERE name = 'Made after the switch'"), "1");
    EXPECT_EQ(local_scalar("SELECT CAST(COUNT(*) AS TEXT) FROM tbl_wordspace WHERE name = 'Made after the switch'"), "0");

    std::string logged = logs.text();
    EXPECT_NE(logged.find("connected and schema verified"), std::string::npos) << "the loggers were not on";
    for (const std::string& secret : {pg.password(), std::string("s3cretWRONGpw")}) {
        EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
        for (const auto& reply : replies) EXPECT_EQ(reply.body.find(secret), std::string::npos) << reply.body;
    }
}

TEST_F(SyncRoutes, RequestsUnderLoadFinishWhileTheDatabaseIsSwitchedTwice) {
    KORVI_REQUIRE_POSTGRES(pg);
    std::string first = cloud_database();
    std::string second = cloud_database();
    auto backends_of = [&](const std::string& url) {
        return std::stoi(pg.query_value(pg.admin_url(), "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = '" +
                                                            PostgresCluster::database_name(url) + "'"));
    };

    // Bounded: 4 clients of 100 requests a second each, about 3 s in all.
    std::string command = "h2load -n 1200 -c 4 -m 2 --rps 100 -H 'authorization: Bearer " + ann_.token + "' '" +
                          harness().server().url("/api/documents?user_id=usr_default") + "'";
    std::atomic<bool> done{false};
    std::string load_report;
    std::thread load([&] {
        load_report = command_output(command + " 2>&1");
        done = true;
    });
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(connect(first).body, "true");
    EXPECT_GE(backends_of(first), 1);
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(connect(second).body, "true");
    bool switched_under_load = !done;
    load.join();

    EXPECT_TRUE(switched_under_load) << "the load ended before the second switch:\n" << load_report;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(load_report, m, std::regex(R"(status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx)")))
        << load_report;
    EXPECT_EQ(m[1].str(), "1200") << load_report;
    EXPECT_NE(load_report.find("1200 succeeded, 0 failed, 0 errored"), std::string::npos) << load_report;

    // The first pool closes with its last request; the second stays.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (backends_of(first) > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(backends_of(first), 0);
    EXPECT_GE(backends_of(second), 1);
}

TEST_F(SyncRoutes, APullKeepsTheRowsBelowTheWorkspace) {
    KORVI_REQUIRE_POSTGRES(cluster);
    (void)cluster;
    auto not_connected = harness().post("/api/sync/workspace/ws_pull", "", ann_.token);
    EXPECT_EQ(not_connected.status, 502);
    EXPECT_EQ(not_connected.body, error_body("SyncError", service::sync_service::kNotConnected));

    const std::string& ann = ann_.id;
    harness().run(harness().state().sqlite_pool.execute_batch(
        "INSERT INTO tbl_wordspace (id, user_id, name, \"type\", password, color_code, icons, is_active) "
        "VALUES ('ws_pull', '" + ann + "', 'Local name', 'Personal', NULL, '#111111', 'local-icon', 1);"
        "INSERT INTO tbl_app_environments (id, user_id, workspace_id, name) VALUES ('env_pull', '" + ann +
        "', 'ws_pull', 'Local env');"
        "INSERT INTO tbl_app_env_key_values (id, user_id, app_env_id, key, \"values\") VALUES ('kv_pull', '" + ann +
        "', 'env_pull', 'k', 'v');"
        "INSERT INTO tbl_folder_name (id, user_id, app_env_id, name) VALUES ('fo_pull', '" + ann +
        "', 'env_pull', 'Folder');"
        "INSERT INTO tbl_new_tab (id, app_env_id, folder_id, name, method_name) "
        "VALUES ('tab_pull', 'env_pull', 'fo_pull', 'Tab', 'GET');"));
    std::string url = cloud_database(
        "INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified, otp_code, token) VALUES "
        "('usr_olga', 'Olga', 'olga@example.test', 'olga-hash', TRUE, TRUE, '123456', 'olga-token'), "
        "('usr_sam', 'Sam', 'sam@example.test', '', TRUE, TRUE, NULL, NULL), "
        "('usr_lo', 'Lo', 'lo@local', '', TRUE, TRUE, NULL, NULL);"
        "INSERT INTO tbl_wordspace (id, user_id, name, \"type\", password, color_code, icons, is_active) VALUES "
        "('ws_pull', '" + ann + "', 'Cloud name', 'Team', 'cloud-hash', '#222222', 'cloud-icon', FALSE), "
        "('ws_team', 'usr_olga', 'Olga''s team', 'Team', NULL, NULL, NULL, TRUE), "
        "('ws_sam', 'usr_sam', 'Sam''s', 'Personal', NULL, NULL, NULL, TRUE), "
        "('ws_shared', 'usr_lo', 'Shared', 'Personal', NULL, NULL, NULL, TRUE);"
        "INSERT INTO tbl_workspace_members (id, workspace_id, user_id, name, email, role, status, joined_at) "
        "VALUES ('m_ann', 'ws_team', '" + ann + "', 'Ann', 'ann@example.test', 'Editor', 'active', 0);");
    ASSERT_EQ(connect(url).body, "true");
    LogCapture log(service::sync_service::kLogTarget, "%l %v", spdlog::level::info);

    struct Case {
        std::string path_id;
        std::string reply;
    } cases[] = {
        {"ws_pull", "1"},
        // Another owner's workspace where Ann is a member: the owner's account comes along.
        {"ws_team", "1"},
        {"ws_nowhere", "0"},
        {"%20ws_pull", "0"},  // the id as given
        {"ws_sam", "0"},      // a stranger's reads as absent
        {"ws_shared", error_body("Forbidden", service::workspace_access::kCannotChange)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(harness().post("/api/sync/workspace/" + c.path_id, "", ann_.token).body, c.reply) << c.path_id;
    }

    EXPECT_EQ(local_scalar("SELECT user_id || '|' || name || '|' || \"type\" || '|' || password || '|' || color_code "
                           "|| '|' || icons || '|' || is_active FROM tbl_wordspace WHERE id = 'ws_pull'"),
              ann + "|Cloud name|Team|cloud-hash|#222222|cloud-icon|0");
    EXPECT_EQ(local_scalar("SELECT (SELECT COUNT(*) FROM tbl_app_environments WHERE workspace_id = 'ws_pull') || "
                           "(SELECT COUNT(*) FROM tbl_app_env_key_values WHERE app_env_id = 'env_pull') || "
                           "(SELECT COUNT(*) FROM tbl_folder_name WHERE id = 'fo_pull') || "
                           "(SELECT COUNT(*) FROM tbl_new_tab WHERE id = 'tab_pull' AND folder_id = 'fo_pull')"),
              "1111");
    EXPECT_EQ(local_scalar("SELECT email || '|' || password || '|' || IFNULL(otp_code, 'no code') || '|' || "
                           "IFNULL(token, 'no token') FROM tbl_user_master WHERE id = 'usr_olga'"),
              "olga@example.test|olga-hash|no code|no token");
    EXPECT_EQ(local_scalar("SELECT CAST(COUNT(*) AS TEXT) FROM tbl_wordspace WHERE id IN ('ws_sam', 'ws_shared', 'ws_nowhere')"),
              "0");
    EXPECT_EQ(log.times("info Workspace ws_pull synced from PostgreSQL to SQLite successfully."), 1u) << log.text();
}

}  // namespace
}  // namespace korvi::test
