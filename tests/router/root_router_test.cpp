// The whole route table as the server mounts it, on the in-memory database.
#include "db/app_state.hpp"
#include "db/sqlite_pool.hpp"
#include "http/server.hpp"
#include "router/mod.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>

namespace korvi::router {
namespace {

namespace asio = boost::asio;

class RootRouter : public ::testing::Test {
protected:
    void SetUp() override {
        state_ = server_.run([]() -> asio::awaitable<std::optional<db::AppState>> {
            auto pool = co_await db::init_sqlite(std::string("sqlite::memory:"));
            co_await pool.execute_batch(
                "INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified, token) "
                "VALUES ('u1', 'Ada', 'ada@example.test', 'h', 1, 1, 'tok-ada')");
            co_return db::AppState::create(std::move(pool));
        });
        server_.set_handler(create_router(*state_));
    }
    void TearDown() override { server_.set_handler({}); }

    test::TestServer server_;
    std::optional<db::AppState> state_;
};

const std::vector<http::Header> kSignedIn = {{"Authorization", "Bearer tok-ada"}};

// docs/API.md gives every route a heading "### `METHOD /path`": the reference
// and the route table name the same routes, path parameters included.
TEST_F(RootRouter, TheApiReferenceNamesEveryRouteAndNoOther) {
    std::ifstream in(KORVI_SOURCE_DIR "/docs/API.md");
    ASSERT_TRUE(in) << "docs/API.md is missing";
    const std::regex heading(R"(^#{2,4} `([A-Z]+) (/[^`]*)`\s*$)");
    std::set<std::string> documented;
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, heading)) documented.insert(m[1].str() + " " + m[2].str());
    }
    std::set<std::string> served;
    for (const auto& [method, pattern] : route_table(*state_).routes()) served.insert(method + " " + pattern);
    for (const auto& route : served) EXPECT_TRUE(documented.contains(route)) << route << " is missing from docs/API.md";
    for (const auto& route : documented) EXPECT_TRUE(served.contains(route)) << route << " is documented but not served";
}

TEST_F(RootRouter, RootRoutes) {
    auto root = server_.request("GET", "/");
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(root.body, "Hello from Korvi Beast Server!");
    EXPECT_EQ(root.headers.get("content-type").value_or(""), "text/plain; charset=utf-8");
    auto health = server_.request("GET", "/health");
    EXPECT_EQ(health.body, "Korvi API is active");
    auto head = server_.request("HEAD", "/health");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    auto post = server_.request("POST", "/health");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.headers.get("allow").value_or(""), "GET,HEAD");
    EXPECT_EQ(post.headers.get("access-control-allow-origin").value_or(""), "*");
}

TEST_F(RootRouter, UnknownApiPathsAfterBothLayers) {
    for (const char* path : {"/api", "/api/nothing-here", "/api/users/"}) {
        auto anonymous = server_.request("GET", path);
        EXPECT_EQ(anonymous.status, 401) << path;
        auto signed_in = server_.request("GET", path, {}, kSignedIn);
        EXPECT_EQ(signed_in.status, 404) << path;
        EXPECT_EQ(signed_in.body, "") << path;
        EXPECT_EQ(signed_in.headers.get("access-control-allow-origin").value_or(""), "*") << path;
    }
    auto wrong_method = server_.request("DELETE", "/api/users", {}, kSignedIn);
    EXPECT_EQ(wrong_method.status, 405);
    EXPECT_EQ(wrong_method.headers.get("allow").value_or(""), "POST,GET,HEAD");
}

TEST_F(RootRouter, FeatureRoutesAreMountedUnderApi) {
    // The extractor of the sign-in route answers: the route is there and public.
    auto login = server_.request("POST", "/api/auth/login", "{}", {{"Content-Type", "text/plain"}});
    EXPECT_EQ(login.status, 415);
    EXPECT_EQ(server_.request("POST", "/api/email/send", "{}").status, 401);
    auto me = server_.request("GET", "/api/auth/me", {}, kSignedIn);
    EXPECT_EQ(me.status, 200) << me.body;
    EXPECT_NE(me.body.find("ada@example.test"), std::string::npos) << me.body;
}

TEST_F(RootRouter, BodiesOverTheLimitAre413) {
    auto reply = server_.request("POST", "/api/auth/login", std::string(http::kBodyLimit + 1, ' '),
                                 {{"Content-Type", "application/json"}});
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.body, "Failed to buffer the request body: length limit exceeded");
}

}  // namespace
}  // namespace korvi::router
