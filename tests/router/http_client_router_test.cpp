#include "router/route_harness.hpp"

#include "support/leaving_client.hpp"
#include "support/scripted_target.hpp"
#include "support/silent_target.hpp"
#include "utils/http_client/options.hpp"
#include "utils/http_client/response_memory.hpp"
#include "utils/http_client/transfer_slots.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace korvi::router {
namespace {

namespace hc = http_client;
using testing::ScriptedTarget;

// Joins the strings without escaping, so neither the method nor the url may contain a quote or a
// backslash.
std::string execute_body(const std::string& method, const std::string& url) {
    return R"({"method":")" + method + R"(","url":")" + url + "\"}";
}

class HttpClientRoutes : public test::RouteTest {
protected:
    void TearDown() override {
        hc::set_own_listening_port(0);
        hc::set_client_options({});
        test::RouteTest::TearDown();
    }
    test::HttpReply execute(const std::string& method, const std::string& url, const std::string& token) {
        return post("/api/http/execute", execute_body(method, url), token);
    }

    ScriptedTarget target_;
};

TEST_P(HttpClientRoutes, ExecutesForASignedInUser) {
    auto user = harness().seed_signed_in_user();
    auto reply = execute("GET", target_.url("/p?q=1"), user.token);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.headers.get("content-type"), "application/json");
    const std::string& b = reply.body;
    EXPECT_EQ(b.substr(0, 43), R"({"status":200,"status_text":"OK","time_ms":)");
    EXPECT_NE(b.find(R"("size_kb":0.08,"raw_size_kb":0.01,"content_encoding":null,"metrics":{"total_response_bytes":77,)"
                     R"("response_headers_bytes":70,"response_body_wire_bytes":7,"response_body_uncompressed_bytes":7,)"
                     R"("compression_type":null,"compression_ratio_percent":null,"total_request_bytes":59,)"
                     R"("request_headers_bytes":59,"request_body_bytes":0,"download_speed_kbps":)"),
              std::string::npos)
        << b;
    EXPECT_NE(b.find(R"j("security":{"is_https":false,"protocol":"HTTP/1.1 (Plaintext)","host":"127.0.0.1","port":)j" +
                     std::to_string(target_.port()) +
                     R"j(,"hsts_enabled":false,"security_grade":"Insecure (HTTP)","security_headers":{}}},)j"
                     R"("headers":{"content-length":"7","content-type":"text/plain","x":"y"},)"
                     R"("body":"/p?q=1\n","is_json":false,"body_base64":null})"),
              std::string::npos)
        << b;

    // The reply's share of the response budget goes back once it is written.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (hc::response_memory_in_use() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(hc::response_memory_in_use(), 0u);

    // The target's status travels inside the reply.
    auto error = execute("GET", target_.url("/status/500"), user.token);
    EXPECT_EQ(error.status, 200);
    EXPECT_EQ(error.body.substr(0, 46), R"({"status":500,"status_text":"Internal Server E)");
}

// Each of these requests is refused before anything is sent out: an invalid method, a missing
// token, the wrong verb on the route and a body without a url. The target must therefore have seen
// no request at all.
TEST_P(HttpClientRoutes, AnswersFailuresAsPlainText) {
    auto user = harness().seed_signed_in_user();
    auto reply = execute("g et", target_.url("/p"), user.token);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.headers.get("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.body, "Invalid HTTP method: g et");

    EXPECT_EQ(execute("GET", target_.url("/p"), "").status, 401);
    EXPECT_EQ(get("/api/http/execute", user.token).status, 405);
    EXPECT_EQ(post("/api/http/execute", R"({"method":"GET"})", user.token).status, 422);
    EXPECT_TRUE(target_.requests().empty());
}

TEST_P(HttpClientRoutes, NeverReachesThisServerThroughItself) {
    auto user = harness().seed_signed_in_user();
    const auto port = harness().server().port();
    hc::set_own_listening_port(port);
    auto reply = execute("GET", "http://localhost:" + std::to_string(port) + "/health", user.token);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "Connection Failed / Refused: connections to this server's own port " + std::to_string(port) +
                              " are not allowed");
}

// Two executions over one client connection must share one connection to the target, so the
// connection has to be kept between requests.
TEST_P(HttpClientRoutes, OneClientConnectionKeepsOneTargetConnection) {
    auto user = harness().seed_signed_in_user();
    test::HttpConnection client(harness().server().port());
    std::vector<http::Header> headers{{"content-type", "application/json"}, {"authorization", "Bearer " + user.token}};
    for (const char* path : {"/p", "/p?again"})
        EXPECT_EQ(client.request("POST", "/api/http/execute", execute_body("GET", target_.url(path)), headers).status,
                  200);
    EXPECT_EQ(target_.connections(), 1);
}

TEST_P(HttpClientRoutes, AWorkerServesOtherRequestsWhileExecutionsWait) {
    auto user = harness().seed_signed_in_user();
    test::TestServer one_loop(create_router(harness().state()), {}, 1);
    std::atomic<int> answered{0};
    std::vector<std::thread> waiting;
    for (int i = 0; i < 20; ++i)
        waiting.emplace_back([&] {
            std::vector<http::Header> headers{{"content-type", "application/json"},
                                              {"authorization", "Bearer " + user.token}};
            auto reply = one_loop.request("POST", "/api/http/execute",
                                          execute_body("GET", target_.url("/delay/2000")), headers);
            EXPECT_EQ(reply.status, 200) << reply.body;
            ++answered;
        });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (target_.requests().size() < 20 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(target_.requests().size(), 20u);

    // Answered while all twenty still wait their two seconds at the target.
    auto health = one_loop.request("GET", "/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(answered.load(), 0) << "/health waited for an execution";
    for (auto& t : waiting) t.join();
    EXPECT_EQ(target_.most_in_flight(), 20);
}

TEST_P(HttpClientRoutes, AClientThatLeavesTakesItsOutgoingConnectionsWithIt) {
    auto user = harness().seed_signed_in_user();
    testing::SilentTarget silent;
    const std::string request = R"({"method":"GET","url":")" + silent.url() + R"(","timeout_ms":1000000000000})";
    struct Case {
        const char* name;
        bool h2c;
        std::string path, body;
        int connections;  // the target sees before the client leaves
    } cases[] = {
        {"execute over HTTP/1.1", false, "/api/http/execute", request, 1},
        {"execute over h2c", true, "/api/http/execute", request, 1},
        {"benchmark over HTTP/1.1", false, "/api/http/benchmark",
         R"({"request":)" + request + R"(,"total_requests":200,"concurrency":50})", 50},
        {"benchmark over h2c", true, "/api/http/benchmark",
         R"({"request":)" + request + R"(,"total_requests":200,"concurrency":50})", 50},
    };
    int accepted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LeavingClient client(c.h2c, harness().server().port(), c.path, c.body, user.token);
        accepted += c.connections;
        ASSERT_TRUE(silent.wait_accepted_at_least(accepted, std::chrono::seconds(5)));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a handler watched by now
        client.leave();
        // The design closes them at once; a transfer left to run holds its
        // connection until its capped timeout of five minutes.
        EXPECT_TRUE(silent.wait_open_at_most(0, std::chrono::seconds(10)));
        EXPECT_EQ(silent.accepted(), accepted);
    }
    EXPECT_EQ(get("/health").status, 200);
}

TEST_P(HttpClientRoutes, EachSignedInUserHasItsOwnShareOfTheTransfers) {
    auto ann = harness().seed_signed_in_user();
    auto bob = harness().seed_signed_in_user("bob@example.test", "Bob");
    hc::ClientOptions options;
    options.transfers = {.total = 8, .per_user = 1};
    hc::set_client_options(options);
    testing::SilentTarget silent;
    test::LeavingClient holding(false, harness().server().port(), "/api/http/execute",
                          R"({"method":"GET","url":")" + silent.url() + R"("})", ann.token);
    ASSERT_TRUE(silent.wait_accepted_at_least(1, std::chrono::seconds(5)));
    auto waits = post("/api/http/execute", R"({"method":"GET","url":")" + target_.url("/p") + R"(","timeout_ms":200})",
                      ann.token);
    EXPECT_EQ(waits.status, 400);
    EXPECT_EQ(waits.body, "Request Timeout: no outgoing request slot came free within 200 ms");
    EXPECT_EQ(execute("GET", target_.url("/p"), bob.token).status, 200);
    holding.leave();
    EXPECT_TRUE(silent.wait_open_at_most(0, std::chrono::seconds(10)));
    EXPECT_EQ(execute("GET", target_.url("/p"), ann.token).status, 200);
}

INSTANTIATE_TEST_SUITE_P(Engines, HttpClientRoutes, test::kEngines, test::engine_name);

}  // namespace
}  // namespace korvi::router
