/*
 * Checks delivery through the Resend and SendGrid HTTP APIs against a fake API server. The fixture
 * puts the server's address into the two base URL variables and the test CA into the delivery
 * endpoints; a send looks up its variable, posts one JSON request and turns the response into a
 * Delivery or an internal error. The tests compare the recorded requests with the expected JSON
 * and search the log for what must and must not appear. Variables and endpoints are process-wide,
 * so TearDown() clears them for later tests.
 */
#include "utils/email/web_api.hpp"

#include "config/env.hpp"
#include "error/app_error.hpp"
#include "mail_test_util.hpp"
#include "support/fake_mail_api.hpp"
#include "support/fake_smtp_server.hpp"
#include "utils/email/email_settings.hpp"

#include <gtest/gtest.h>

namespace korvi::email {
namespace {

using testing::CannedResponse;
using testing::FakeMailApi;

// The two keys differ, so a request carrying the other service's key would fail its Authorization
// check.
config::EmailConfig api_config() {
    auto c = test::smtp_config();
    c.resend_api_key = "re_key_123";
    c.sendgrid_api_key = "SG.key.456";
    return c;
}

class WebApi : public ::testing::Test {
protected:
    void SetUp() override {
        // These tests depend on the CA file alone: the HTTPS test needs it to accept the fake
        // server's certificate.
        set_delivery_endpoints({465, 587, testing::TestCertificates::get().ca_file});
        point_at(api);
    }
    void TearDown() override {
        config::unset_env("RESEND_API_BASE_URL");
        config::unset_env("SENDGRID_API_BASE_URL");
        set_delivery_endpoints({});
    }
    // The server is a parameter so that a test can aim at a second one. One address gets a
    // trailing slash and the other does not; the targets expected later, /emails and
    // /v3/mail/send, hold only if joining neither drops nor doubles the slash.
    static void point_at(const FakeMailApi& fake) {
        config::set_env("RESEND_API_BASE_URL", fake.base_url());
        config::set_env("SENDGRID_API_BASE_URL", fake.base_url() + "/");
    }
    Delivery resend(const config::EmailConfig& cfg, bool html = true) {
        return test::run_async(deliver_via_resend("ann@example.test", "Hi \"you\"", "<p>body</p>", html, cfg));
    }
    Delivery sendgrid(const config::EmailConfig& cfg, bool html = true) {
        return test::run_async(deliver_via_sendgrid("ann@example.test", "Hi \"you\"", "<p>body</p>", html, cfg));
    }
    FakeMailApi api;
};

TEST_F(WebApi, ResendRequestAndResult) {
    api.respond_with({200, {}, R"({"id":"re_msg_1","object":"email"})"});
    test::LogCapture log;
    auto cfg = api_config();
    auto result = resend(cfg);
    resend(cfg, false);

    auto requests = api.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/emails");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer re_key_123");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // Compared as text, so the order of the keys counts too. The html flag changes just the last
    // key, html or text, while the body goes out unaltered.
    EXPECT_EQ(requests[0].body,
              R"({"from":"Korvi App <noreply@korvi.test>","to":["ann@example.test"],"subject":"Hi \"you\"","html":"<p>body</p>"})");
    EXPECT_EQ(requests[1].body,
              R"({"from":"Korvi App <noreply@korvi.test>","to":["ann@example.test"],"subject":"Hi \"you\"","text":"<p>body</p>"})");

    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.message, "Email sent successfully to ann@example.test");
    EXPECT_EQ(result.message_id, "re_msg_1");
    EXPECT_EQ(result.provider, "resend");
    EXPECT_NE(log.text().find("info: [EMAIL RESEND] Sent to ann@example.test (ID: Some(\"re_msg_1\"))"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(log.text().find("re_key_123"), std::string::npos);
}

TEST_F(WebApi, ResendMessageIdOnlyFromAStringId) {
    struct Case {
        std::string body;
        std::optional<std::string> id;
    };
    // Only a string under the top-level id counts. In the second row the nested x is passed over,
    // and the empty string is still an id, unlike no id at all. The last two rows hold a readable
    // abc, yet text after the object or a missing closing brace voids the whole body.
    const Case cases[] = {
        {R"({"id":"abc"})", "abc"},
        {R"( {"other":[1,{"id":"x"}],"id":""} )", ""},
        {"", std::nullopt},
        {"not json", std::nullopt},
        {R"({"id":42})", std::nullopt},
        {R"(["id","abc"])", std::nullopt},
        {R"({"id":"abc"} trailing)", std::nullopt},
        {R"({"id":"abc")", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(resend_message_id(c.body), c.id) << c.body;

    // An unreadable body on a 2xx status costs the id, not the delivery: resend() still returns a
    // result.
    api.respond_with({201, {}, "not json"});
    test::LogCapture log;
    auto result = resend(api_config());
    EXPECT_EQ(result.message_id, std::nullopt);
    EXPECT_NE(log.text().find("(ID: None)"), std::string::npos);
}

TEST_F(WebApi, SendGridRequestAndMessageIdHeader) {
    api.respond_with({202, {{"x-message-id", "sg-id-7"}}, ""});
    auto cfg = api_config();
    auto result = sendgrid(cfg);
    api.respond_with({202, {}, ""});
    auto without_header = sendgrid(cfg, false);
    // Bytes outside ASCII make the header value unusable, which is treated like the missing header
    // in the send before: no id and no error.
    api.respond_with({202, {{"X-Message-Id", "caf\xC3\xA9"}}, ""});
    auto not_visible = sendgrid(cfg);

    auto requests = api.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/v3/mail/send");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer SG.key.456");
    EXPECT_EQ(requests[0].body,
              R"({"personalizations":[{"to":[{"email":"ann@example.test"}]}],)"
              R"("from":{"email":"noreply@korvi.test","name":"Korvi App"},"subject":"Hi \"you\"",)"
              R"("content":[{"type":"text/html","value":"<p>body</p>"}]})");
    EXPECT_NE(requests[1].body.find(R"("content":[{"type":"text/plain","value":"<p>body</p>"}])"), std::string::npos);

    EXPECT_EQ(result.message_id, "sg-id-7");
    EXPECT_EQ(result.provider, "sendgrid");
    EXPECT_EQ(result.message, "Email sent successfully to ann@example.test");
    EXPECT_EQ(without_header.message_id, std::nullopt);
    EXPECT_EQ(not_visible.message_id, std::nullopt);
}

TEST_F(WebApi, FailuresBecomeInternalErrors) {
    auto cfg = api_config();
    api.respond_with({401, {}, R"({"message":"bad key"})"});
    {
        test::LogCapture log;
        EXPECT_EQ(test::internal_error([&] { resend(cfg); }), R"(Resend API error: {"message":"bad key"})");
        EXPECT_EQ(test::internal_error([&] { sendgrid(cfg); }), R"(SendGrid API error: {"message":"bad key"})");
        EXPECT_NE(log.text().find(R"(warning: [EMAIL RESEND] Error 401 Unauthorized: {"message":"bad key"})"),
                  std::string::npos)
            << log.text();
        EXPECT_NE(log.text().find("warning: [EMAIL SENDGRID] Error 401 Unauthorized:"), std::string::npos);
    }

    api.drop_connections(true);
    {
        test::LogCapture log;
        auto text = test::internal_error([&] { resend(cfg); });
        EXPECT_EQ(text.rfind("Failed to connect to Resend API: ", 0), 0u) << text;
        EXPECT_EQ(test::internal_error([&] { sendgrid(cfg); }).rfind("Failed to connect to SendGrid: ", 0), 0u);
        EXPECT_NE(log.text().find("warning: [EMAIL RESEND] Network error: "), std::string::npos);
    }
    // Two requests were answered with 401 and two were dropped after being recorded. Four in total
    // means that no failed send was repeated.
    EXPECT_EQ(api.requests().size(), 4u);
}

TEST_F(WebApi, MissingOrUnsafeSettingsSendNothing) {
    auto cfg = api_config();
    cfg.resend_api_key.reset();
    cfg.sendgrid_api_key.reset();
    EXPECT_EQ(test::internal_error([&] { resend(cfg); }), "RESEND_API_KEY is not configured in .env");
    EXPECT_EQ(test::internal_error([&] { sendgrid(cfg); }), "SENDGRID_API_KEY is not configured in .env");

    // Restores the keys, so that the sends below get past the key check and reach the one for the
    // base URL.
    cfg = api_config();
    config::unset_env("RESEND_API_BASE_URL");
    EXPECT_EQ(test::internal_error([&] { resend(cfg); }), "RESEND_API_BASE_URL is not configured in .env");
    // Plain http to another machine would carry the key unencrypted, so the address is refused
    // before anything is sent.
    config::set_env("SENDGRID_API_BASE_URL", "http://mail.example.test");
    EXPECT_EQ(test::internal_error([&] { sendgrid(cfg); }),
              "SENDGRID_API_BASE_URL must be an https address (http only to loopback)");
    EXPECT_TRUE(api.requests().empty());

    struct Case {
        std::string url;
        bool ok;
    };
    const Case cases[] = {
        {"https://api.mail.example", true}, {"http://127.0.0.1:8025", true},  {"http://127.9.8.7", true},
        {"http://localhost:80/base", true}, {"http://[::1]:9000", true},      {"http://example.com", false},
        {"http://10.0.0.1", false},         {"http://127.0.0.1.nip.io", false}, {"ftp://127.0.0.1", false},
        {"file:///etc/hostname", false},    {"not a url", false},
    };
    for (const auto& c : cases) EXPECT_EQ(acceptable_api_base_url(c.url), c.ok) << c.url;
}

TEST_F(WebApi, HttpsEndpointWithKeyKeptAsConfigured) {
    FakeMailApi secure(FakeMailApi::Scheme::Https);
    point_at(secure);
    secure.respond_with({200, {}, R"({"id":"tls-1"})"});
    auto cfg = api_config();
    cfg.resend_api_key = " spaced-key";
    auto result = resend(cfg);
    EXPECT_EQ(result.message_id, "tls-1");
    ASSERT_EQ(secure.requests().size(), 1u);
    // Two spaces: one belongs to the Bearer prefix, the other to the key, which is sent without
    // trimming.
    EXPECT_EQ(secure.requests()[0].header("Authorization"), "Bearer  spaced-key");

    // Without the test CA the certificate is not trusted.
    set_delivery_endpoints({});
    // The same server answered a moment ago, so this holds only if the send reuses neither the
    // earlier connection nor the trust settings it was made with.
    EXPECT_EQ(test::internal_error([&] { resend(cfg); }).rfind("Failed to connect to Resend API: ", 0), 0u);
}

}  // namespace
}  // namespace korvi::email
