#include "router/route_harness.hpp"

#include "config/env.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace korvi::router {
namespace {

namespace asio = boost::asio;
using test::error_body;
using testing::SmtpBehaviour;
using testing::SmtpListener;

constexpr const char* kToken = "wcbph_ije_00000000-0000-4000-8000-000000000001";

// POST /api/email/send through the whole server: CORS, the token middleware,
// body decoding, the dispatcher and the reply.
class EmailRoute : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"POSTGRES_URL", "DATABASE_URL", "POSTGRES_HOST"}) config::unset_env(name);
        config::set_env("EMAIL_PROVIDER", "console");
        config::set_env("SMTP_HOST", "localhost");
        config::set_env("SMTP_PORT", "465");
        config::set_env("SMTP_SECURE", "true");
        config::set_env("SMTP_USERNAME", "mailer@korvi.test");
        config::set_env("SMTP_PASSWORD", "relay-pass-42");
        config::set_env("SMTP_FROM_EMAIL", "noreply@korvi.test");
        harness_.emplace();
        run(harness_->state().sqlite_pool.query(
            "INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified, token) "
            "VALUES (?, ?, ?, '', 1, 1, ?)",
            {std::string("usr_mail"), std::string("Ann"), std::string("ann@example.test"), std::string(kToken)}));
        harness_->serve();
    }
    void TearDown() override {
        harness_.reset();
        config::unset_env("EMAIL_PROVIDER");
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        return harness_->run(std::move(task));
    }

    test::HttpReply send(std::string body, std::vector<http::Header> headers = {{"content-type", "application/json"},
                                                                               {"authorization", std::string("Bearer ") + kToken}}) {
        return harness_->server().request("POST", "/api/email/send", std::move(body), std::move(headers));
    }

    std::optional<test::RouteHarness> harness_;
};

TEST_F(EmailRoute, NeedsAnAcceptedToken) {
    for (auto headers : std::vector<std::vector<http::Header>>{
             {{"content-type", "application/json"}},
             {{"content-type", "application/json"}, {"authorization", "Bearer wcbph_ije_unknown"}},
             {{"content-type", "application/json"}, {"x-auth-token", ""}}}) {
        auto reply = send(R"({"to":"ann@example.test","template":"welcome"})", headers);
        EXPECT_EQ(reply.status, 401);
        EXPECT_NE(reply.body.find(R"("error":"Unauthorized")"), std::string::npos) << reply.body;
        EXPECT_NE(reply.body.find(R"("status":false)"), std::string::npos) << reply.body;
    }
    auto by_header = send(R"({"to":"ann@example.test","template":"welcome"})",
                          {{"content-type", "application/json"}, {"x-auth-token", kToken}});
    EXPECT_EQ(by_header.status, 200) << by_header.body;
}

TEST_F(EmailRoute, DeliversThroughTheConsoleAndAnswersTheResult) {
    auto reply = send(R"({"to":"ann@example.test","template":"welcome","unknown":[1,2]})");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.headers.get("content-type").value_or(""), "application/json");
    EXPECT_TRUE(std::regex_match(reply.body, std::regex(R"(\{"success":true,"message":"Email dispatched \(console mode\) to ann@example\.test",)"
                                                        R"("message_id":"msg_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",)"
                                                        R"("provider":"console"\})")))
        << reply.body;
}

TEST_F(EmailRoute, RefusalsOfTheFrameworkAndTheDispatcher) {
    struct Case {
        std::string body;
        int status;
        std::string reply_start;
    };
    const Case cases[] = {
        {R"({"to":"ann"})", 400, error_body("BadRequest", "Invalid recipient email address.")},
        {R"({"to":"ann@example.test"})", 400, error_body("BadRequest", "Email subject cannot be empty.")},
        {R"({"to":"ann@example.test","subject":"Hi"})", 400,
         error_body("BadRequest", "Email body cannot be empty when no template is selected.")},
        {R"({"to":"ann@example.test","subject":"Hi","body":"  "})", 400,
         error_body("BadRequest", "Email body cannot be empty.")},
        {R"({"To":"ann@example.test","template":"welcome"})", 422,
         "Failed to deserialize the JSON body into the target type"},
        {R"({"to":"ann@example.test","is_html":"yes"})", 422, "Failed to deserialize the JSON body into the target type"},
        {R"({"to":)", 400, "Failed to parse the request body as JSON"},
    };
    for (const auto& c : cases) {
        auto reply = send(c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.body.rfind(c.reply_start, 0), 0u) << c.body << " -> " << reply.body;
    }
    auto no_json = send(R"({"to":"ann@example.test"})", {{"authorization", std::string("Bearer ") + kToken}});
    EXPECT_EQ(no_json.status, 415);
    auto wrong_method = harness_->server().request("GET", "/api/email/send", {}, {{"authorization", std::string("Bearer ") + kToken}});
    EXPECT_EQ(wrong_method.status, 405);
}

TEST_F(EmailRoute, SmtpDeliveryAndItsFailure) {
    config::set_env("EMAIL_PROVIDER", "smtp");
    auto reply = send(R"({"to":"bo@example.test","subject":"Report","body":"<p>done</p>"})");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(reply.body.find(R"("message":"Email dispatched via SMTP to bo@example.test","message_id":"smtp_)"),
              std::string::npos)
        << reply.body;
    auto mails = harness_->relay().mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(testing::mail_header(mails[0].data, "Subject"), "Report");
    EXPECT_EQ(testing::mail_body(mails[0].data), "<p>done</p>");

    email::reset_smtp_transports();
    harness_->relay().set_behaviour(SmtpListener::ImplicitTls, SmtpBehaviour::Drop);
    harness_->relay().set_behaviour(SmtpListener::StartTls, SmtpBehaviour::Drop);
    auto failed = send(R"({"to":"bo@example.test","subject":"Report","body":"<p>done</p>"})");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body.rfind(R"({"error":{"message":"SMTP dispatch failed: SMTP delivery error (Port 465 SSL failed: )", 0), 0u)
        << failed.body;
}

}  // namespace
}  // namespace korvi::router
