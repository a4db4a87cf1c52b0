/*
 * Sends requests to POST /api/email/send on a running server and checks the status and body that
 * come back. The fixture sets the mail settings first, then builds the harness, seeds one
 * signed-in user and starts serving, so a test begins with a valid token and the console provider.
 * Tests that need other credentials or a missing content type use the send overload that takes
 * explicit headers; the rest go through the overload that adds the token. The SMTP test switches
 * the provider while the server runs and inspects what the harness's relay received.
 */
#include "router/route_harness.hpp"


#include <gtest/gtest.h>

#include <regex>

namespace korvi::router {
namespace {

namespace asio = boost::asio;
using test::error_body;
using testing::SmtpBehaviour;
using testing::SmtpListener;

// POST /api/email/send through the whole server: CORS, the token middleware,
// body decoding, the dispatcher and the reply.
class EmailRoute : public ::testing::Test {
protected:
    // Clears the outside settings before setting its own, so values from the machine running the
    // tests cannot change a result. The SMTP values are already filled in although the provider
    // starts as console; the SMTP test then has to change only EMAIL_PROVIDER.
    EmailRoute() {
        for (const char* name : test::kOutsideSettings) env.unset(name);
        env.set("EMAIL_PROVIDER", "console")
            .set("SMTP_HOST", "localhost")
            .set("SMTP_PORT", "465")
            .set("SMTP_SECURE", "true")
            .set("SMTP_USERNAME", "mailer@korvi.test")
            .set("SMTP_PASSWORD", "relay-pass-42")
            .set("SMTP_FROM_EMAIL", "noreply@korvi.test");
    }
    // The harness must exist before a user can be seeded, and the token is taken before serving
    // starts.
    void SetUp() override {
        harness_.emplace();
        token_ = harness_->seed_signed_in_user().token;
        harness_->serve();
    }
    void TearDown() override { harness_.reset(); }

    template <class T>
    T run(asio::awaitable<T> task) {
        return harness_->run(std::move(task));
    }

    // Sends exactly the headers given and adds no token, which lets a test leave out or spoil the
    // credentials.
    test::HttpReply send(std::string body, std::vector<http::Header> headers) {
        return harness_->server().request("POST", "/api/email/send", std::move(body), std::move(headers));
    }
    test::HttpReply send(std::string body) { return harness_->post("/api/email/send", std::move(body), token_); }

    // Declared before harness_, so it is destroyed after it and the settings outlast the server.
    test::EnvGuard env;
    std::optional<test::RouteHarness> harness_;
    std::string token_;
};

TEST_F(EmailRoute, NeedsAnAcceptedToken) {
    // Three ways to lack a credential: none sent, an unknown bearer token, and an empty
    // x-auth-token. The body is valid in each, so the 401 can only come from the token.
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
                          {{"content-type", "application/json"}, {"x-auth-token", token_}});
    EXPECT_EQ(by_header.status, 200) << by_header.body;
}

TEST_F(EmailRoute, DeliversThroughTheConsoleAndAnswersTheResult) {
    // The extra member "unknown" must be ignored, not refused.
    auto reply = send(R"({"to":"ann@example.test","template":"welcome","unknown":[1,2]})");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.headers.get("content-type").value_or(""), "application/json");
    // regex_match covers the whole body, so member order and the absence of further members are
    // checked too. The id after "msg_" must have the form of a version 4 UUID: a 4 opens the third
    // group, and 8, 9, a or b opens the fourth.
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
    // The first rows pin the order of the checks: {"to":"ann"} also lacks a subject, yet the
    // recipient is reported. JSON that parses but does not fit the type gives 422, as with "To",
    // since member names are case-sensitive; broken JSON gives 400.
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
        // rfind from position 0 yields 0 only when the body starts with the expected text, so
        // details after it may vary.
        EXPECT_EQ(reply.body.rfind(c.reply_start, 0), 0u) << c.body << " -> " << reply.body;
    }
    // This body would earn a 400 for its missing subject; 415 shows that the absent content type
    // is refused first.
    auto no_json = send(R"({"to":"ann@example.test"})", {{"authorization", std::string("Bearer ") + token_}});
    EXPECT_EQ(no_json.status, 415);
    auto wrong_method = harness_->server().request("GET", "/api/email/send", {}, {{"authorization", std::string("Bearer ") + token_}});
    EXPECT_EQ(wrong_method.status, 405);
}

TEST_F(EmailRoute, SmtpDeliveryAndItsFailure) {
    // The server is already running, so this works only because the provider is read when a mail
    // is sent.
    env.set("EMAIL_PROVIDER", "smtp");
    auto reply = send(R"({"to":"bo@example.test","subject":"Report","body":"<p>done</p>"})");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(reply.body.find(R"("message":"Email dispatched via SMTP to bo@example.test","message_id":"smtp_)"),
              std::string::npos)
        << reply.body;
    auto mails = harness_->relay().mails();
    // Stops the test here if the count is wrong, because mails[0] is read next.
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(testing::mail_header(mails[0].data, "Subject"), "Report");
    EXPECT_EQ(testing::mail_body(mails[0].data), "<p>done</p>");

    email::reset_smtp_transports();
    // Both listeners drop connections, so neither kind of TLS can deliver the second mail.
    harness_->relay().set_behaviour(SmtpListener::ImplicitTls, SmtpBehaviour::Drop);
    harness_->relay().set_behaviour(SmtpListener::StartTls, SmtpBehaviour::Drop);
    auto failed = send(R"({"to":"bo@example.test","subject":"Report","body":"<p>done</p>"})");
    EXPECT_EQ(failed.status, 500);
    // The expected text stops before the underlying cause, which is left unchecked.
    EXPECT_EQ(failed.body.rfind(R"({"error":{"message":"SMTP dispatch failed: SMTP delivery error (Port 465 SSL failed: )", 0), 0u)
        << failed.body;
}

}  // namespace
}  // namespace korvi::router
