/*
 * Drives SMTP delivery against a fake relay that has one listener for implicit TLS and one for
 * STARTTLS. The fixture points the process-wide delivery endpoints at those listeners, the tests
 * script how each one behaves, and the outcome is read from the returned Delivery or error text,
 * the mails and connections the relay recorded, and the captured log. Built transports are cached
 * between sends, so a test that changes the port or login calls reset_smtp_transports() in
 * between, unless the caching itself is under test.
 */
#include "utils/email/smtp_delivery.hpp"

#include "error/app_error.hpp"
#include "mail_test_util.hpp"
#include "support/fake_smtp_server.hpp"
#include "utils/email/email_settings.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

namespace korvi::email {
namespace {

using testing::FakeSmtpServer;
using testing::mail_body;
using testing::mail_header;
using testing::SmtpBehaviour;
using testing::SmtpListener;

// The relay is a member, so it exists before SetUp() asks for its ports and outlives TearDown(),
// which drops the cached transports while their server is still there. Transports and endpoints
// are global; without both hooks a test could send through connections made for another test's
// relay.
class SmtpDelivery : public ::testing::Test {
protected:
    void SetUp() override {
        reset_smtp_transports();
        // With the endpoints replaced, a config that says 587 still reaches the relay's own
        // STARTTLS port. The CA file lets the client accept the relay's certificate.
        set_delivery_endpoints({relay.port(SmtpListener::ImplicitTls), relay.port(SmtpListener::StartTls),
                                testing::TestCertificates::get().ca_file});
    }
    void TearDown() override {
        reset_smtp_transports();
        set_delivery_endpoints({});
    }

    // The strings are taken by value so that they live in this frame until run_async() has the
    // result; deliver_via_smtp() borrows its arguments while the task runs.
    Delivery deliver(const config::EmailConfig& cfg, std::string to = "ann@example.test", std::string subject = "Hello",
                     std::string body = "<p>Hi</p>", bool html = true) {
        return test::run_async(deliver_via_smtp(to, subject, body, html, cfg));
    }
    std::string failure(const config::EmailConfig& cfg, std::string to = "ann@example.test") {
        return test::internal_error([&] { deliver(cfg, to); });
    }

    FakeSmtpServer relay;
};

TEST_F(SmtpDelivery, PortOrderAndFallback) {
    struct Case {
        std::uint16_t port;
        bool secure;
        SmtpBehaviour implicit_tls;
        SmtpBehaviour starttls;
        SmtpListener delivered_on;
        std::string warning;  // empty: no fallback
    };
    // Implicit TLS goes first when the port is 465 or smtp_secure is set, otherwise STARTTLS: 465
    // with false and 587 with true land on ImplicitTls, 587 with false on StartTls. The last three
    // rows break the first choice, so the mail must arrive on the other listener and the warning
    // names the configured port.
    const Case cases[] = {
        {465, false, SmtpBehaviour::Accept, SmtpBehaviour::Accept, SmtpListener::ImplicitTls, ""},
        {587, true, SmtpBehaviour::Accept, SmtpBehaviour::Accept, SmtpListener::ImplicitTls, ""},
        {587, false, SmtpBehaviour::Accept, SmtpBehaviour::Accept, SmtpListener::StartTls, ""},
        {465, true, SmtpBehaviour::RejectGreeting, SmtpBehaviour::Accept, SmtpListener::StartTls,
         "warning: [EMAIL SMTP] Port 465 dispatch failed ("},
        {465, true, SmtpBehaviour::Drop, SmtpBehaviour::Accept, SmtpListener::StartTls,
         "warning: [EMAIL SMTP] Port 465 dispatch failed ("},
        {25, false, SmtpBehaviour::Accept, SmtpBehaviour::NoStartTls, SmtpListener::ImplicitTls,
         "warning: [EMAIL SMTP] Port 25 dispatch failed ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.port) + (c.secure ? " secure" : " plain"));
        // A connection still pooled from the row before has its greeting behind it, so a scripted
        // RejectGreeting would not be met.
        reset_smtp_transports();
        relay.clear();
        relay.set_behaviour(SmtpListener::ImplicitTls, c.implicit_tls);
        relay.set_behaviour(SmtpListener::StartTls, c.starttls);
        test::LogCapture log;
        auto cfg = test::smtp_config();
        cfg.smtp_port = c.port;
        cfg.smtp_secure = c.secure;

        auto result = deliver(cfg);
        EXPECT_TRUE(result.success);
        EXPECT_EQ(result.provider, "smtp");
        EXPECT_EQ(result.message, "Email dispatched via SMTP to ann@example.test");
        auto mails = relay.mails();
        // Exactly one mail also shows that a fallback did not deliver twice.
        ASSERT_EQ(mails.size(), 1u);
        EXPECT_EQ(mails[0].listener, c.delivered_on);
        EXPECT_TRUE(mails[0].encrypted);
        if (c.warning.empty())
            EXPECT_EQ(log.text().find("warning:"), std::string::npos) << log.text();
        else
            EXPECT_NE(log.text().find(c.warning), std::string::npos) << log.text();
        EXPECT_NE(log.text().find("info: [EMAIL SMTP SUCCESS] Direct delivery accepted: 250 2.0.0 Ok: queued as"),
                  std::string::npos)
            << log.text();
    }
}

// The error text names both attempts in the order they were made: 465 SSL then 587 STARTTLS for
// the first config, and 2525 STARTTLS then 465 SSL once the port is 2525 without smtp_secure.
TEST_F(SmtpDelivery, BothAttemptsFailingIsOneInternalError) {
    relay.set_behaviour(SmtpListener::ImplicitTls, SmtpBehaviour::Drop);
    relay.set_behaviour(SmtpListener::StartTls, SmtpBehaviour::RejectRecipient);
    test::LogCapture log;
    auto cfg = test::smtp_config();
    std::string text = failure(cfg);
    EXPECT_EQ(text.rfind("SMTP dispatch failed: SMTP delivery error (Port 465 SSL failed: ", 0), 0u) << text;
    EXPECT_NE(text.find(", Port 587 STARTTLS fallback failed: "), std::string::npos) << text;
    EXPECT_NE(log.text().find("error: [EMAIL SMTP ERROR] Failed delivery to ann@example.test: SMTP delivery error"),
              std::string::npos);

    reset_smtp_transports();
    cfg.smtp_port = 2525;
    cfg.smtp_secure = false;
    text = failure(cfg);
    EXPECT_EQ(text.rfind("SMTP dispatch failed: SMTP delivery error (Port 2525 STARTTLS failed: ", 0), 0u) << text;
    EXPECT_NE(text.find(", Port 465 SSL fallback failed: "), std::string::npos) << text;
    EXPECT_TRUE(relay.mails().empty());
}

TEST_F(SmtpDelivery, MessageHeadersFollowTheConfiguration) {
    struct Case {
        std::string from_email, from_name, username;
        std::string expected_from, expected_domain;
    };
    const Case cases[] = {
        {"noreply@korvi.test", "Korvi App", "mailer@korvi.test", "Korvi App <noreply@korvi.test>", "korvi.test"},
        {"   ", "Korvi App", "mailer@korvi.test", "Korvi App <mailer@korvi.test>", "korvi.test"},
        {"noreply@korvi.test", "  ", "a@b.test@c.test", "noreply@korvi.test", "b.test"},
        {"noreply@korvi.test", "Zoë", "plainlogin", "=?utf-8?b?Wm/Dqw==?= <noreply@korvi.test>", "localhost"},
        {"noreply@korvi.test", "Korvi, Inc.", "x@", "\"Korvi, Inc.\" <noreply@korvi.test>", ""},
    };
    for (const auto& c : cases) {
        relay.clear();
        reset_smtp_transports();  // the login name is part of the cached transport
        auto cfg = test::smtp_config();
        cfg.smtp_from_email = c.from_email;
        cfg.smtp_from_name = c.from_name;
        cfg.smtp_username = c.username;
        auto result = deliver(cfg);
        auto mails = relay.mails();
        ASSERT_EQ(mails.size(), 1u);
        const auto& data = mails[0].data;
        EXPECT_EQ(mail_header(data, "From"), c.expected_from);
        EXPECT_EQ(mails[0].auth_user, c.username);
        EXPECT_EQ(mails[0].auth_password, "relay-pass-42");
        std::string message_id = mail_header(data, "Message-ID");
        // The fixed 39 characters are two angle brackets, the @ and a 36-character id. With
        // korvi.test, ten characters, the header is 49 long and the @ sits at index 37.
        EXPECT_EQ(message_id.size(), 39 + c.expected_domain.size()) << message_id;
        EXPECT_EQ(message_id.substr(37), "@" + c.expected_domain + ">");
        ASSERT_TRUE(result.message_id.has_value());
        EXPECT_EQ(result.message_id->rfind("smtp_", 0), 0u);
        // Five characters of smtp_ plus a 36-character id, which the next check shows is not the
        // one in the Message-ID header.
        EXPECT_EQ(result.message_id->size(), 41u);
        EXPECT_EQ(message_id.find(result.message_id->substr(5)), std::string::npos);
    }
}

TEST_F(SmtpDelivery, SubjectBodyAndContentKind) {
    auto cfg = test::smtp_config();
    std::string subject = "Grüße \U0001F680 from the Korvi team, with a subject long enough to need folding";
    // A lone dot ends the message in SMTP, so lines opening with a dot need special treatment on
    // the wire; the body still has to come back byte for byte.
    std::string body = "plain line\r\n.starts with a dot\r\n\xC3\xA9";
    deliver(cfg, "ann@example.test", subject, body, false);
    deliver(cfg, "ann@example.test", "Plain", "<b>x</b>", true);
    auto mails = relay.mails();
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mail_header(mails[0].data, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(mail_header(mails[1].data, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(mail_body(mails[0].data), body);
    EXPECT_EQ(mail_header(mails[1].data, "Subject"), "Plain");
    EXPECT_EQ(mail_header(mails[1].data, "To"), "ann@example.test");

    // The encoded words decode back to the subject.
    std::string encoded = mail_header(mails[0].data, "Subject");
    std::string decoded;
    // Text outside encoded words is skipped, so the comparison below demands that the whole
    // subject was encoded. The opening marker is 10 characters long: for =?utf-8?b?Wm/Dqw==?= pos
    // is 0, end is 18, the 8 characters between are decoded and the search goes on at 20.
    for (std::size_t pos = 0; (pos = encoded.find("=?utf-8?b?", pos)) != std::string::npos;) {
        auto end = encoded.find("?=", pos + 10);
        decoded += testing::decode_base64(encoded.substr(pos + 10, end - pos - 10));
        pos = end + 2;
    }
    EXPECT_EQ(decoded, subject);
    EXPECT_NE(mail_header(mails[0].data, "Message-ID"), mail_header(mails[1].data, "Message-ID"));
}

TEST_F(SmtpDelivery, UnusableAddressesFailBeforeAnyConnection) {
    auto cfg = test::smtp_config();
    EXPECT_EQ(failure(cfg, "ann@"), "SMTP dispatch failed: Invalid To email address: Missing domain or user");
    EXPECT_EQ(failure(cfg, "ann smith@example.test").rfind("SMTP dispatch failed: Invalid To email address: ", 0), 0u);
    // A line break in the display name would start a header of its own, here a Bcc, so the From
    // address is refused.
    cfg.smtp_from_name = "Evil\r\nBcc: victim@example.test";
    EXPECT_EQ(failure(cfg).rfind("SMTP dispatch failed: Invalid From email address: ", 0), 0u);
    EXPECT_EQ(relay.connections(SmtpListener::ImplicitTls) + relay.connections(SmtpListener::StartTls), 0);
}

TEST_F(SmtpDelivery, TransportsAreBuiltOnceAndKeptAcrossConfigurationChanges) {
    auto cfg = test::smtp_config();
    cfg.smtp_host = "bad host name";
    std::string text = failure(cfg);
    EXPECT_EQ(text.rfind("SMTP dispatch failed: SMTP relay configuration error: ", 0), 0u) << text;
    // No fallback after a failed build, and the cell stayed empty.
    EXPECT_EQ(relay.connections(SmtpListener::StartTls), 0);

    cfg.smtp_host = "localhost";
    deliver(cfg);
    // The transport is already built, so neither the new host nor the new login takes effect: the
    // mail arrives under the first login.
    cfg.smtp_host = "unused.invalid";
    cfg.smtp_username = "someone@else.test";
    deliver(cfg);
    auto mails = relay.mails();
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[1].auth_user, "mailer@korvi.test");
    EXPECT_EQ(relay.connections(SmtpListener::ImplicitTls), 1);  // the pooled connection served both
}

TEST_F(SmtpDelivery, ConcurrentSendsShareTheTransports) {
    boost::asio::io_context io;
    auto cfg = test::smtp_config();
    std::vector<std::string> subjects_sent;  // borrowed by the tasks until they end
    for (int i = 0; i < 12; ++i) subjects_sent.push_back("Mail " + std::to_string(i));
    std::vector<std::future<Delivery>> results;
    for (const auto& subject : subjects_sent)
        results.push_back(boost::asio::co_spawn(io, deliver_via_smtp("ann@example.test", subject, "<p>x</p>", true, cfg),
                                                boost::asio::use_future));
    std::vector<std::thread> threads;
    // The tasks are spawned before the threads start because run() returns as soon as the context
    // has no work. After the joins the futures are ready, and get() rethrows the error of a failed
    // send.
    for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });
    for (auto& t : threads) t.join();
    std::set<std::string> ids;
    for (auto& r : results) ids.insert(*r.get().message_id);
    // Twelve distinct ids and, below, twelve distinct subjects: no id was handed out twice and no
    // mail was lost.
    EXPECT_EQ(ids.size(), 12u);
    std::set<std::string> subjects;
    for (const auto& mail : relay.mails()) subjects.insert(mail_header(mail.data, "Subject"));
    EXPECT_EQ(subjects.size(), 12u);
    EXPECT_EQ(relay.connections(SmtpListener::StartTls), 0);
}

TEST_F(SmtpDelivery, LogsCarryNeitherPasswordNorBody) {
    relay.set_behaviour(SmtpListener::ImplicitTls, SmtpBehaviour::RejectAuth);
    relay.set_behaviour(SmtpListener::StartTls, SmtpBehaviour::RejectAuth);
    test::LogCapture log;
    auto cfg = test::smtp_config();
    failure(cfg);
    // deliver() has to succeed here, so the test relies on clear() to lift the scripted RejectAuth
    // too. The one log capture spans both the rejected and the accepted send.
    relay.clear();
    deliver(cfg, "ann@example.test", "Hello", "secret-body-text");
    EXPECT_EQ(log.text().find("relay-pass-42"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("secret-body-text"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace korvi::email
