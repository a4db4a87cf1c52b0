/*
 * Tests SmtpTransport directly against the fake relay, without the cache and fallback of the
 * delivery code. build() yields either a transport handle or an error string, and send() reports a
 * failure in its reply, so the tests unpack the first and check accepted and text of the second.
 * Settings and message for the sending tests come from two shared helpers.
 */
#include "utils/email/smtp_transport.hpp"

#include "support/fake_smtp_server.hpp"

#include <gtest/gtest.h>

namespace korvi::email {
namespace {

using testing::FakeSmtpServer;
using testing::SmtpBehaviour;
using testing::SmtpListener;
using testing::TestCertificates;

// std::get throws when build_message returned something other than a message, so a bad sample
// fails the test at once.
OutgoingMessage sample_message() {
    auto built = build_message({{"Korvi App", "sender@korvi.test"},
                                {"", "ann@example.test"},
                                "Hello",
                                "<id@korvi.test>",
                                "line one\r\n.leading dot\r\n",
                                true});
    return std::get<OutgoingMessage>(built);
}

SmtpTransportSettings settings_for(const FakeSmtpServer& relay, SmtpTls tls) {
    SmtpTransportSettings s;
    s.host = "localhost";
    s.tls = tls;
    // Port and TLS mode have to fit together, as each listener speaks only one of them.
    s.port = relay.port(tls == SmtpTls::Implicit ? SmtpListener::ImplicitTls : SmtpListener::StartTls);
    s.username = "mailer@korvi.test";
    s.password = "s3cret pass";
    s.ca_file = TestCertificates::get().ca_file;
    s.timeout_ms = 3000;
    return s;
}

TEST(SmtpTransport, DeliversOverBothTlsModesWithLoginAndReusesTheConnection) {
    FakeSmtpServer relay;
    for (SmtpTls tls : {SmtpTls::Implicit, SmtpTls::StartTls}) {
        // One relay serves both rounds, so the mails of the first are removed before those of the
        // second are counted.
        relay.clear();
        auto built = SmtpTransport::build(settings_for(relay, tls));
        auto transport = std::get<SmtpTransportHandle>(built);
        auto first = transport->send(sample_message());
        ASSERT_TRUE(first.accepted) << first.text;
        EXPECT_EQ(first.text.rfind("250 2.0.0 Ok: queued as FAKE", 0), 0u) << first.text;
        auto second = transport->send(sample_message());
        ASSERT_TRUE(second.accepted) << second.text;

        auto mails = relay.mails();
        ASSERT_EQ(mails.size(), 2u);
        EXPECT_TRUE(mails[0].encrypted);
        EXPECT_EQ(mails[0].auth_user, "mailer@korvi.test");
        EXPECT_EQ(mails[0].auth_password, "s3cret pass");
        EXPECT_EQ(mails[0].mail_from, "<sender@korvi.test>");
        ASSERT_EQ(mails[0].rcpt_to.size(), 1u);
        EXPECT_EQ(mails[0].rcpt_to[0], "<ann@example.test>");
        EXPECT_EQ(testing::mail_body(mails[0].data), "line one\r\n.leading dot\r\n");
        // The pooled connection carried the second mail.
        EXPECT_EQ(relay.connections(tls == SmtpTls::Implicit ? SmtpListener::ImplicitTls : SmtpListener::StartTls), 1);
    }
}

TEST(SmtpTransport, RefusalsAndBrokenConnectionsAreErrors) {
    FakeSmtpServer relay;
    struct Case {
        SmtpTls tls;
        SmtpBehaviour behaviour;
    };
    // Each behaviour is set on the listener that the transport dials. Without STARTTLS the send
    // fails rather than going on unencrypted, and a dropped connection must still give a text that
    // says something.
    for (auto c : {Case{SmtpTls::Implicit, SmtpBehaviour::Drop}, Case{SmtpTls::Implicit, SmtpBehaviour::RejectGreeting},
                   Case{SmtpTls::StartTls, SmtpBehaviour::NoStartTls}, Case{SmtpTls::StartTls, SmtpBehaviour::RejectAuth},
                   Case{SmtpTls::StartTls, SmtpBehaviour::RejectRecipient}}) {
        relay.clear();
        relay.set_behaviour(c.tls == SmtpTls::Implicit ? SmtpListener::ImplicitTls : SmtpListener::StartTls, c.behaviour);
        // A new transport per case, so no connection from an earlier case is reused.
        auto transport = std::get<SmtpTransportHandle>(SmtpTransport::build(settings_for(relay, c.tls)));
        auto reply = transport->send(sample_message());
        EXPECT_FALSE(reply.accepted);
        EXPECT_FALSE(reply.text.empty());
        EXPECT_TRUE(relay.mails().empty());
    }
}

TEST(SmtpTransport, CertificateFromAnUnknownAuthorityIsRefused) {
    FakeSmtpServer relay;
    auto s = settings_for(relay, SmtpTls::Implicit);
    s.ca_file.clear();  // the system store does not know the test CA
    // The build succeeds even so, as the certificate is only seen once send() connects.
    auto transport = std::get<SmtpTransportHandle>(SmtpTransport::build(s));
    auto reply = transport->send(sample_message());
    EXPECT_FALSE(reply.accepted);
    EXPECT_TRUE(relay.mails().empty());
}

TEST(SmtpTransport, UnusableRelayHostFailsTheBuild) {
    // No relay is running here, so the error has to come from build() itself. A blank or a line
    // break in the host is refused just like an empty one.
    for (std::string host : {"", "bad host", "relay\r\nRCPT TO:<x@y>"}) {
        SmtpTransportSettings s;
        s.host = host;
        s.port = 465;
        auto built = SmtpTransport::build(s);
        EXPECT_TRUE(std::holds_alternative<std::string>(built)) << host;
    }
}

}  // namespace
}  // namespace korvi::email
