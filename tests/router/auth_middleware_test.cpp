// The CORS and authentication layers over real sockets, on the in-memory
// SQLite database and on a throwaway PostgreSQL cluster.
#include "db/app_state.hpp"
#include "db/postgres_pool.hpp"
#include "db/sqlite_pool.hpp"
#include "http/router.hpp"
#include "json/writer.hpp"
#include "router/auth_middleware.hpp"
#include "router/cors_middleware.hpp"
#include "support/log_capture.hpp"
#include "support/postgres_cluster.hpp"
#include "support/tcp_proxy.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace korvi::router::auth_middleware {
namespace {

namespace asio = boost::asio;
using test::TestServer;

// Answers with the signed-in user as JSON, or "none".
asio::awaitable<http::Response> whoami(http::Request& req) {
    // The handler depends on what the authentication layer left on the request. A missing user
    // still answers 200, so a test can tell "passed on without a user" (200, "none") from
    // "refused" (401) and "no such route" (404).
    auto user = get_authenticated_user(req);
    if (!user) co_return http::Response::text("none", 200);
    json::Writer w;
    user->serialize(w);
    co_return http::Response::json(std::move(w).take());
}

// Builds the handler under test from the inside out: router, then authentication, then CORS. A
// request meets the layers in the reverse order, so swapping the two layer calls would leave the
// 401 replies without CORS headers.
http::Handler stack(const db::AppState& state) {
    http::Router routes;
    routes.get("/api/tabs", whoami)
        .post("/api/auth/login", whoami)
        .get("/api/auth/me", whoami)
        .post("/api/email/send", whoami)
        .get("/other", whoami)
        .get("/api/boom", [](http::Request&) -> asio::awaitable<http::Response> {
            // The co_return after the throw is unreachable, but it makes the lambda a coroutine.
            // The exception is then raised when the handler is awaited, not when it is called.
            throw AppError::validation("Bad value.");
            co_return http::Response::empty(200);
        });
    http::Handler app = http::layer(require_auth(state), std::move(routes).into_handler());
    return http::layer(cors_middleware, std::move(app));
}

// Both accounts are verified and differ in is_active, so a refusal of tok-off comes down to that
// column.
const char* kUsers = R"(
    INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified, token)
    VALUES ('u1', 'Ada', 'ada@example.test', 'h', 1, 1, 'tok-ada'),
           ('u2', 'Off', 'off@example.test', 'h', 0, 1, 'tok-off'))";

class SqliteAuth : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so a remembered token or a deleted row does
    // not carry over through state_.
    void SetUp() override {
        state_ = server_.run([]() -> asio::awaitable<std::optional<db::AppState>> {
            auto pool = co_await db::init_sqlite(std::string("sqlite::memory:"));
            // The rows have to go in before the next line, which moves the pool into the state.
            co_await pool.execute_batch(kUsers);
            co_return db::AppState::create(std::move(pool));
        });
        server_.set_handler(stack(*state_));
    }
    // Drops the handler while state_ still exists. Members are destroyed in reverse order of
    // declaration, so state_ goes before server_, and the server would otherwise outlive the state
    // its handler was built from.
    void TearDown() override { server_.set_handler({}); }

    // Sends whichever method it is given, despite its name; the POST and OPTIONS cases go through
    // it too.
    test::HttpReply get(const char* method, const char* path, std::vector<http::Header> headers = {}) {
        return server_.request(method, path, {}, std::move(headers));
    }

    TestServer server_;
    std::optional<db::AppState> state_;
};

// Covers both halves of the rule: what is refused, and which user the handler sees when a request
// passes. /api/user/profile has no route in stack(), so its 401 without a token and 404 with one
// show that authentication runs before routing. /other needs no token, yet a valid one still signs
// the user in.
TEST_F(SqliteAuth, ApiPathsNeedAnAcceptedToken) {
    // Taken from the function itself, so this test checks that the layer sends that body, whatever
    // its wording.
    const std::string unauthorized = unauthorized_response().body;
    struct Case {
        const char* method;
        const char* path;
        std::vector<http::Header> headers;
        int status;
        // A null body stands for the unauthorized body. An empty string is a real expectation, as
        // in the 404 case, which must have no body.
        const char* body;
    } cases[] = {
        {"GET", "/api/tabs", {}, 401, nullptr},
        {"GET", "/api/tabs", {{"Authorization", "Bearer nope"}}, 401, nullptr},
        {"GET", "/api/tabs", {{"Authorization", "Bearer tok-off"}}, 401, nullptr},  // inactive account
        {"POST", "/api/email/send", {{"Authorization", "Bearer "}}, 401, nullptr},
        {"GET", "/api/user/profile", {}, 401, nullptr},
        {"GET", "/api/user/profile", {{"Authorization", "Bearer tok-ada"}}, 404, ""},
        {"GET", "/api/tabs", {{"Authorization", "Bearer  tok-ada "}}, 200,
         R"({"id":"u1","email":"ada@example.test","first_name":"Ada","token":"tok-ada"})"},
        {"GET", "/api/auth/me", {{"x-auth-token", "tok-ada"}}, 200,
         R"({"id":"u1","email":"ada@example.test","first_name":"Ada","token":"tok-ada"})"},
        // Public paths are passed on untouched, even with a valid token.
        {"POST", "/api/auth/login", {{"Authorization", "Bearer tok-ada"}}, 200, "none"},
        {"POST", "/api/auth/login", {}, 200, "none"},
        // Outside "/api" nothing is required.
        {"GET", "/other", {}, 200, "none"},
        {"GET", "/other", {{"Authorization", "Bearer tok-ada"}}, 200,
         R"({"id":"u1","email":"ada@example.test","first_name":"Ada","token":"tok-ada"})"},
    };
    for (const auto& c : cases) {
        auto reply = get(c.method, c.path, c.headers);
        // Names the failing row, for example "GET /api/tabs Bearer nope", since the checks below
        // share their source lines across the whole table.
        std::string label = std::string(c.method) + " " + c.path +
                            (c.headers.empty() ? "" : " " + c.headers.front().value);
        EXPECT_EQ(reply.status, c.status) << label;
        EXPECT_EQ(reply.body, c.body ? c.body : unauthorized) << label;
        // The CORS layer is outside: every reply, the 401 included, has its headers.
        EXPECT_EQ(reply.headers.get("access-control-allow-origin").value_or(""), "*") << label;
    }
}

// Follows one token from unknown to remembered, then removes its account. Being accepted and
// finding a user are separate steps, and a request to a protected path needs both.
TEST_F(SqliteAuth, AcceptedTokensAreRemembered) {
    // The baseline: without it, the check after the request could pass on a token that was there
    // from the start.
    EXPECT_FALSE(server_.run([&] { return db::has_session_token(*state_, "tok-ada"); }));
    EXPECT_EQ(get("GET", "/api/tabs", {{"Authorization", "Bearer tok-ada"}}).status, 200);
    EXPECT_TRUE(server_.run([&] { return db::has_session_token(*state_, "tok-ada"); }));
    EXPECT_FALSE(server_.run([&] { return db::has_session_token(*state_, "nope"); }));

    // Remembered, but its account row is gone: nobody is signed in.
    server_.run([&]() -> asio::awaitable<void> {
        // Removes the row behind the state's back. The remembered token stays, so the requests
        // below get past acceptance and fail at the user lookup.
        co_await state_->sqlite_pool.query("DELETE FROM tbl_user_master WHERE id = 'u1'", {});
    });
    EXPECT_EQ(get("GET", "/api/tabs", {{"Authorization", "Bearer tok-ada"}}).status, 401);
    EXPECT_EQ(get("GET", "/other", {{"Authorization", "Bearer tok-ada"}}).body, "none");
}

// The OPTIONS requests carry no Access-Control-Request-Method header, so the method alone is
// enough to be answered as a preflight. /nowhere has no route and still gives 200, which shows the
// router is not asked.
TEST_F(SqliteAuth, CorsAnswersPreflightsAndStampsEveryReply) {
    for (const char* path : {"/api/tabs", "/nowhere", "/api/auth/login"}) {
        auto reply = get("OPTIONS", path, {{"Origin", "http://elsewhere.test"}});
        EXPECT_EQ(reply.status, 200) << path;
        EXPECT_EQ(reply.body, "");
        EXPECT_EQ(reply.headers.get("access-control-allow-origin").value_or(""), "*");
        EXPECT_EQ(reply.headers.get("access-control-allow-methods").value_or(""),
                  "GET, POST, PUT, DELETE, OPTIONS, PATCH");
        EXPECT_EQ(reply.headers.get("access-control-allow-headers").value_or(""),
                  "Authorization, Content-Type, Accept, Origin, X-Requested-With, x-auth-token");
        // Browsers reject a wildcard origin for requests made with credentials, so the two headers
        // do not belong together. Tokens travel in the Authorization and x-auth-token headers
        // allowed above.
        EXPECT_FALSE(reply.headers.contains("access-control-allow-credentials"));
    }
    // The token is needed to get as far as the throwing handler. The exception must come out as a
    // 400 that still carries the origin header, or a page on another origin could not read the
    // error.
    auto error = get("GET", "/api/boom", {{"Authorization", "Bearer tok-ada"}});
    EXPECT_EQ(error.status, 400);
    EXPECT_EQ(error.headers.get("access-control-allow-origin").value_or(""), "*");
    auto missing = get("GET", "/nowhere");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.headers.get("access-control-allow-origin").value_or(""), "*");
}

TEST_F(SqliteAuth, RequestLogRecordsMethodPathStatusAndTime) {
    std::string text;
    {
        // The capture is tied to this logger name, which differs from the C++ namespace. The
        // pattern "%v" keeps the bare message, without time or level.
        test::LogCapture log("app_lib::router::auth_middleware", "%v", spdlog::level::info);
        get("GET", "/api/tabs?user_id=1");
        get("OPTIONS", "/api/tabs");
        get("GET", "/nowhere");
        // Copied out while the capture is alive, so the checks can run after it has ended.
        text = log.text();
    }
    // The match stops at the opening bracket because the elapsed time after it varies. The request
    // had ?user_id=1, so finding " ->" right after the path also shows that the query was cut off.
    EXPECT_NE(text.find("[HTTP API] GET /api/tabs -> 401 Unauthorized ("), std::string::npos) << text;
    EXPECT_NE(text.find("[HTTP API] GET /nowhere -> 404 Not Found ("), std::string::npos) << text;
    EXPECT_EQ(text.find("OPTIONS"), std::string::npos) << "preflights are not logged";
    EXPECT_EQ(text.find("user_id"), std::string::npos) << "the query string is not logged";
}

// Gives the two databases different users, so each reply reveals which one was asked. Acceptance
// and lookup are told apart by tokens that pass one and fail the other.
TEST(PostgresAuth, CloudPoolDecidesTheUserLookup) {
    KORVI_REQUIRE_POSTGRES(pg);
    const std::string url = pg.create_database();
    TestServer server;
    auto made = server.run([url]() -> asio::awaitable<std::optional<db::AppState>> {
        auto lite = co_await db::init_sqlite(std::string("sqlite::memory:"));
        // Only in SQLite: accepted by the fallback test, unknown to the cloud lookup.
        co_await lite.execute_batch(
            "INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified, token) "
            "VALUES ('lite', 'Lite', 'lite@example.test', 'h', 1, 1, 'tok-lite')");
        auto state = db::AppState::create(std::move(lite));
        // From here on the state holds both pools, and user lookups go to PostgreSQL.
        co_await db::set_cloud_pool(state, co_await db::connect_postgres(url));
        co_return state;
    });
    db::AppState& state = *made;
    // PostgreSQL takes TRUE and FALSE here, where the SQLite rows use 1 and 0; it does not
    // implicitly cast an integer to a boolean column.
    pg.execute(url,
               "INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified, token) "
               "VALUES ('pg1', 'Grace', 'grace@example.test', 'h', TRUE, TRUE, 'tok-pg'),"
               "       ('pg2', 'Gone', 'gone@example.test', 'h', FALSE, TRUE, 'tok-gone')");
    server.set_handler(stack(state));

    // tok-pg exists on PostgreSQL alone, so a 200 means the acceptance test consults the cloud
    // pool as well as SQLite.
    auto cloud = server.request("GET", "/api/tabs", {}, {{"Authorization", "Bearer tok-pg"}});
    EXPECT_EQ(cloud.status, 200);
    EXPECT_EQ(cloud.body, R"({"id":"pg1","email":"grace@example.test","first_name":"Grace","token":"tok-pg"})");

    // Accepted by SQLite, looked up on PostgreSQL only: no user, so refused.
    EXPECT_EQ(server.request("GET", "/api/tabs", {}, {{"Authorization", "Bearer tok-lite"}}).status, 401);
    EXPECT_EQ(server.request("GET", "/other", {}, {{"Authorization", "Bearer tok-lite"}}).body, "none");

    // An inactive cloud account is refused by the acceptance test...
    EXPECT_EQ(server.request("GET", "/api/tabs", {}, {{"Authorization", "Bearer tok-gone"}}).status, 401);
    // ...but a remembered token finds its row, active or not, on PostgreSQL.
    server.run([&] { return db::add_session_token(state, "tok-gone"); });
    auto remembered = server.request("GET", "/api/tabs", {}, {{"Authorization", "Bearer tok-gone"}});
    EXPECT_EQ(remembered.status, 200);
    EXPECT_NE(remembered.body.find("\"id\":\"pg2\""), std::string::npos);
    // Same reason as in the fixture's TearDown: made is declared after server and is destroyed
    // first.
    server.set_handler({});
}

// While the cloud database cannot be reached, a request with a valid token is
// answered with the DatabaseError, never the 401 of a sign-out: neither a
// token the server remembers (the user lookup fails) nor one it has not seen
// yet (the acceptance test cannot run). Once the database is back, both work.
TEST(PostgresAuth, AnOutageIsNotASignOut) {
    KORVI_REQUIRE_POSTGRES(pg);
    const std::string url = pg.create_database();
    testing::TcpProxy proxy(static_cast<std::uint16_t>(pg.port()));
    const std::string through = "postgres://" + pg.user() + ":" + pg.password() + "@127.0.0.1:" +
                                std::to_string(proxy.port()) + "/" + test::PostgresCluster::database_name(url);
    TestServer server;
    auto made = server.run([through]() -> asio::awaitable<std::optional<db::AppState>> {
        auto state = db::AppState::create(co_await db::init_sqlite(std::string("sqlite::memory:")));
        co_await db::set_cloud_pool(state, co_await db::connect_postgres(through));
        co_return state;
    });
    pg.execute(url,
               "INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified, token) "
               "VALUES ('pg1', 'Grace', 'grace@example.test', 'h', TRUE, TRUE, 'tok-seen'),"
               "       ('pg2', 'Hal', 'hal@example.test', 'h', TRUE, TRUE, 'tok-unseen')");
    server.set_handler(stack(*made));
    auto whoami = [&](const char* token) {
        return server.request("GET", "/api/tabs", {}, {{"Authorization", std::string("Bearer ") + token}});
    };
    ASSERT_EQ(whoami("tok-seen").status, 200);

    proxy.cut();
    for (const char* token : {"tok-seen", "tok-unseen"}) {
        auto reply = whoami(token);
        EXPECT_EQ(reply.status, 500) << token << ": " << reply.body;
        EXPECT_NE(reply.body.find(R"("type":"DatabaseError")"), std::string::npos) << token << ": " << reply.body;
        EXPECT_EQ(reply.headers.get("access-control-allow-origin").value_or(""), "*");
    }

    proxy.restore();
    auto seen = whoami("tok-seen");
    EXPECT_EQ(seen.status, 200) << seen.body;
    EXPECT_NE(seen.body.find(R"("id":"pg1")"), std::string::npos);
    auto unseen = whoami("tok-unseen");
    EXPECT_EQ(unseen.status, 200) << unseen.body;
    EXPECT_NE(unseen.body.find(R"("id":"pg2")"), std::string::npos);
    // A token no account carries is still refused.
    EXPECT_EQ(whoami("tok-nobody").status, 401);
    server.set_handler({});
}

}  // namespace
}  // namespace korvi::router::auth_middleware
