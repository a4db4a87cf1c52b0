// The benchmark, diff and snippet routes beside execute.
#include "router/route_harness.hpp"

#include "support/scripted_target.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvi::router {
namespace {

class HttpToolRoutes : public test::RouteTest {
protected:
    testing::ScriptedTarget target_;
};

TEST_P(HttpToolRoutes, AnswerASignedInUser) {
    auto user = harness().seed_signed_in_user();
    struct Case {
        const char* path;
        std::string body;
        std::string reply_begins;
    } cases[] = {
        {"/api/http/benchmark",
         R"({"request":{"method":"GET","url":")" + target_.url("/status/204") +
             R"("},"total_requests":3,"concurrency":2})",
         R"({"total_requests":3,"successful_requests":3,"failed_requests":0,"total_duration_ms":)"},
        {"/api/http/diff", R"({"previous_body":"{\"a\":1}","current_body":"{ \"a\": 1 }","previous_status":200})",
         R"({"has_changes":false,"lines_added":0,"lines_removed":0,"lines_unchanged":3,"time_diff_ms":0,)"
         R"("size_diff_kb":0.0,"status_changed":false,"previous_status":200,"current_status":null,"diff_lines":[)"},
        {"/api/http/snippets", R"({"method":"get","url":"http://x.test/"})",
         R"({"curl":"curl -X GET 'http://x.test/'","javascript_fetch":"fetch(')"},
    };
    for (const auto& c : cases) {
        auto reply = post(c.path, c.body, user.token);
        EXPECT_EQ(reply.status, 200) << c.path << " " << reply.body;
        EXPECT_EQ(reply.body.substr(0, c.reply_begins.size()), c.reply_begins) << c.path;
        EXPECT_EQ(post(c.path, c.body).status, 401) << c.path;
        EXPECT_EQ(harness().get(c.path, user.token).status, 405) << c.path;
        EXPECT_EQ(post(c.path, "{}", user.token).status, 422) << c.path;
    }
    EXPECT_NE(post("/api/http/benchmark", cases[0].body, user.token).body.find(R"("status_codes":{"204":3}})"),
              std::string::npos);
}

TEST_P(HttpToolRoutes, LargeInputsAnswerAlike) {
    auto user = harness().seed_signed_in_user();
    std::string lines;
    for (int i = 0; i < 20000; ++i) lines += "line " + std::to_string(i) + "\\n";  // 200 kB
    auto diff = post("/api/http/diff", R"({"previous_body":")" + lines + R"(","current_body":")" + lines + "x\"}",
                     user.token);
    ASSERT_EQ(diff.status, 200);
    EXPECT_TRUE(diff.body.starts_with(
        R"({"has_changes":true,"lines_added":1,"lines_removed":0,"lines_unchanged":20000,)"));
    auto snippets = post("/api/http/snippets", R"({"method":"POST","url":"http://x.test/","body":")" + lines + "\"}",
                         user.token);
    ASSERT_EQ(snippets.status, 200);
    EXPECT_TRUE(snippets.body.starts_with(
        R"({"curl":"curl -X POST 'http://x.test/' \\\n  --data-raw 'line 0\nline 1\nline 2\n)"));
}

INSTANTIATE_TEST_SUITE_P(Engines, HttpToolRoutes, test::kEngines, test::engine_name);

}  // namespace
}  // namespace korvi::router
