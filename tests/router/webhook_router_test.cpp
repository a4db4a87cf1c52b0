// The webhook, MQTT and gRPC test routes through the whole server, without a token.
#include "router/route_harness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

namespace korvi::router {
namespace {

// Sends requests through a whole server and compares each reply's status and exact body with an
// expected text. A table drives most of it: small builder functions assemble the expected JSON
// with the letter T where the time stands, and the fixture puts the same T into the real reply
// once it has checked the time. This makes the comparison exact although the clock moves. A second
// test talks to the server directly, because it needs reply headers and bodies at the size limit.
std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// No store is read: one engine is enough.
class TestRoutes : public test::RouteTest {
protected:

    // The reply body with its timestamp, checked to be the time of the call, replaced by T.
    std::pair<int, std::string> call(const std::string& method, const std::string& target, const std::string& body,
                                     const std::vector<http::Header>& headers) {
        // The clock is read on both sides of the request, so the reply's time has to lie between
        // the two readings. Both bounds are inclusive because a call can begin and end within the
        // same millisecond.
        auto before = now_ms();
        auto reply = harness().request(method, target, body, {}, headers);
        auto after = now_ms();
        static const std::regex stamp(R"("timestamp":(\d+))");
        std::smatch m;
        // Replies without a timestamp, such as the gRPC ones, skip the check and come back
        // unchanged. A timestamp that is missing where one is due still fails, because the
        // expected text then holds a T that the body lacks.
        if (std::regex_search(reply.body, m, stamp)) {
            auto t = std::stoull(m[1].str());
            EXPECT_GE(t, before) << target;
            EXPECT_LE(t, after) << target;
        }
        return {reply.status, std::regex_replace(reply.body, stamp, R"("timestamp":T)")};
    }
};

// The data argument is spliced in as finished JSON, so a string must bring its own quotes. The
// event is put between quotes here and must already be escaped: a tab in the header is passed as
// backslash and t. Keys stand in alphabetical order, since the comparison is by text and not by
// parsed value.
std::string receipt(std::string_view data, std::string_view event) {
    return R"({"data":)" + std::string(data) + R"(,"event":")" + std::string(event) +
           R"(","message":"Webhook received successfully","received":true,"status":"success","timestamp":T})";
}

// Payload and qos go in as raw JSON and only the topic gets quotes here, so the default payload is
// passed as "25C" with its quotes and the qos as a bare digit.
std::string published(std::string_view payload, std::string_view qos, std::string_view topic) {
    return R"({"payload":)" + std::string(payload) + R"(,"qos":)" + std::string(qos) +
           R"(,"status":"published","timestamp":T,"topic":")" + std::string(topic) + R"("})";
}

// The response object is fixed, so a request that carries an id of 3 is still expected to be
// answered with id 1. There is no timestamp in this reply.
std::string invoked(std::string_view service, std::string_view method) {
    return R"({"method":")" + std::string(method) +
           R"(","response":{"id":1,"message":"gRPC invocation completed successfully","status":"ACTIVE"},"service":")" +
           std::string(service) + R"(","status":"ok"})";
}

const std::string kStatus =
    R"({"endpoint":"/api/webhook","message":"Webhook listener is active and listening for POST payloads","status":"active"})";

TEST_P(TestRoutes, AnswerAsTheTableSays) {
    struct Case {
        std::string method, target, body;
        std::vector<http::Header> headers;
        int status;
        std::string reply;
    };
    const std::string json = "application/json";
    // Well-formed JSON, 129 arrays deep, that the table expects back as raw text. Brackets need no
    // escaping, so the 258 characters can be pasted into the expected string as they are.
    const std::string deep = std::string(129, '[') + std::string(129, ']');
    // A row to trace is the one with three event headers. The first X-GitHub-Event holds bytes
    // above 126 and is skipped, but its lower-case twin is grouped at that first place, so "push"
    // is tried before "order.created" although it was sent after it. An empty value counts as
    // usable: the empty X-Event-Key gives an empty event and not the topic behind it.
    const std::vector<Case> cases = {
        // The event header: position in the request decides, names are grouped
        // at their first place, values outside tab and 32..126 are skipped.
        {"POST", "/api/webhook", "", {{"X-GitHub-Event", "push"}, {"Event-Type", "order.created"}}, 200,
         receipt("{}", "push")},
        {"POST", "/api/webhook", "", {{"Event-Type", "order.created"}, {"X-GitHub-Event", "push"}}, 200,
         receipt("{}", "order.created")},
        {"POST", "/api/webhook", "",
         {{"X-GitHub-Event", "caf\xC3\xA9"}, {"Event-Type", "order.created"}, {"x-github-event", "push"}}, 200,
         receipt("{}", "push")},
        {"POST", "/api/webhook", "", {{"X-Webhook-Event", "ok \xE2\x9C\x93"}, {"X-Other", "x"}}, 200,
         receipt("{}", "webhook.received")},
        {"POST", "/api/webhook", "", {{"X-Event-Key", ""}, {"X-SHOPIFY-TOPIC", "orders/create"}}, 200,
         receipt("{}", "")},
        {"POST", "/api/webhook", "", {{"X-Shopify-Topic", "orders/create\tv2"}}, 200,
         receipt("{}", "orders/create\\tv2")},
        // The body: blank, JSON of any kind, anything else kept raw.
        {"POST", "/api/webhook", " \r\n\t ", {{"Content-Type", "text/plain"}}, 200, receipt("{}", "webhook.received")},
        {"POST", "/api/webhook", "42", {}, 200, receipt("42", "webhook.received")},
        {"POST", "/api/webhook", R"({"z":[1,2.5e1],"a":{"y":1e2,"b":null}})", {{"Content-Type", json}}, 200,
         receipt(R"({"a":{"b":null,"y":100.0},"z":[1,25.0]})", "webhook.received")},
        {"POST", "/api/webhook", "  hello \"world\"\n", {}, 200,
         receipt(R"({"raw":"  hello \"world\"\n"})", "webhook.received")},
        {"POST", "/api/webhook", "1e400", {{"Content-Type", json}}, 200,
         receipt(R"({"raw":"1e400"})", "webhook.received")},
        {"POST", "/api/webhook", deep, {{"Content-Type", json}}, 200,
         receipt(R"({"raw":")" + deep + R"("})", "webhook.received")},
        {"POST", "/api/webhook", "\xFF\xFE", {}, 400, "Request body didn't contain valid UTF-8"},
        // Every path below /webhook is /webhook; query strings are ignored.
        {"POST", "/api/webhook/a/b/c/d?x=1", "[true]", {{"Event-Type", "deep"}}, 200, receipt("[true]", "deep")},
        {"GET", "/api/webhook", "", {}, 200, kStatus},
        {"GET", "/api/webhook/hooks/42/x", "", {}, 200, kStatus},
        // MQTT: defaults, the given members, qos only as an integer >= 0.
        {"POST", "/api/mqtt/publish", "", {}, 200, published(R"("25C")", "0", "sensor/temp")},
        {"POST", "/api/mqtt/publish", R"({"topic":"a/b","qos":2})", {}, 200, published(R"("25C")", "2", "a/b")},
        {"POST", "/api/mqtt/publish", R"({"payload":null})", {}, 200, published("null", "0", "sensor/temp")},
        {"POST", "/api/mqtt/publish", R"({"topic":"","payload":{"t":[21.5]},"qos":-1})", {}, 200,
         published(R"({"t":[21.5]})", "0", "")},
        {"POST", "/api/mqtt/publish", R"({"qos":1.5,"topic":7})", {}, 200, published(R"("25C")", "0", "sensor/temp")},
        {"POST", "/api/mqtt/publish", R"({"qos":"1"})", {}, 200, published(R"("25C")", "0", "sensor/temp")},
        {"POST", "/api/mqtt/publish", R"({"qos":2.0})", {}, 200, published(R"("25C")", "0", "sensor/temp")},
        {"POST", "/api/mqtt/publish", "temp=21\n", {}, 200, published(R"("temp=21\n")", "0", "sensor/temp")},
        {"GET", "/api/mqtt/publish", "", {}, 405, ""},
        {"GET", "/api/mqtt/subscribe", "", {}, 200,
         R"({"message":"MQTT topic subscription active","status":"subscribed"})"},
        // gRPC: only service and method strings reach the reply.
        {"POST", "/api/grpc", R"({"service":"Orders","request_data":{"id":3}})", {}, 200, invoked("Orders", "GetUser")},
        {"POST", "/api/grpc/invoke", R"({"service":1,"method":"List"})", {}, 200, invoked("UserService", "List")},
        {"POST", "/api/grpc", "", {}, 200, invoked("UserService", "GetUser")},
        {"POST", "/api/grpc", "not json", {}, 200, invoked("UserService", "GetUser")},
        {"POST", "/api/grpc", R"(["service","Orders"])", {}, 200, invoked("UserService", "GetUser")},
    };
    for (const auto& c : cases) {
        auto [status, body] = call(c.method, c.target, c.body, c.headers);
        // The body is cut to 40 characters to keep the nested row readable in a failure message.
        // The checks below do not abort, so one run reports every failing row.
        std::string label = c.method + " " + c.target + " " + c.body.substr(0, 40);
        EXPECT_EQ(status, c.status) << label;
        EXPECT_EQ(body, c.reply) << label;
    }
}

TEST_P(TestRoutes, RefuseWhatTheFrameworkRefuses) {
    auto& server = harness().server();
    auto get = server.request("GET", "/api/mqtt/publish");
    // A missing header turns into an empty string, so the test fails with a readable comparison
    // instead of reading an empty optional.
    EXPECT_EQ(get.headers.get("allow").value_or(""), "POST");
    auto json = server.request("POST", "/api/webhook", "[1]", {{"Content-Type", "application/json"}});
    EXPECT_EQ(json.headers.get("content-type").value_or(""), "application/json");
    EXPECT_EQ(json.headers.get("access-control-allow-origin").value_or(""), "*");
    // 2 * 1024 * 1024 is 2,097,152, so this body is one byte over the limit and the one further
    // down is exactly at it. Both are blanks only, and a blank body is otherwise accepted on both
    // routes, which leaves size as the reason for the 413.
    auto big = server.request("POST", "/api/webhook", std::string(2'097'153, ' '));
    EXPECT_EQ(big.status, 413);
    auto limit = server.request("POST", "/api/mqtt/publish", std::string(2'097'152, ' '));
    EXPECT_EQ(limit.status, 200) << "the limit itself is allowed";
}

INSTANTIATE_TEST_SUITE_P(Local, TestRoutes, ::testing::Values(test::Engine::local), test::engine_name);

}  // namespace
}  // namespace korvi::router
