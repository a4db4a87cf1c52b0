#include "utils/email/email.hpp"

#include "config/env.hpp"
#include "error/app_error.hpp"
#include "mail_test_util.hpp"
#include "support/fake_mail_api.hpp"
#include "utils/email/smtp_delivery.hpp"

#include <gtest/gtest.h>

#include <set>

namespace korvi::email {
namespace {

config::EmailConfig console_config() {
    auto c = test::smtp_config();
    c.provider = "console";
    return c;
}

Delivery send(const MailRequest& dto, const config::EmailConfig& cfg) { return test::run_async(send_email(dto, cfg)); }

MailRequest request(std::string to, std::optional<std::string> subject, std::optional<std::string> body,
                    std::optional<std::string> template_name = std::nullopt) {
    MailRequest d;
    d.to = std::move(to);
    d.subject = std::move(subject);
    d.body = std::move(body);
    d.template_ = std::move(template_name);
    return d;
}

TEST(SendEmail, RefusalsInTheOrderOfTheChecks) {
    const std::string kRecipient = "Invalid recipient email address.";
    const std::string kSubject = "Email subject cannot be empty.";
    const std::string kNoBody = "Email body cannot be empty when no template is selected.";
    const std::string kBlankBody = "Email body cannot be empty.";
    struct Case {
        MailRequest dto;
        std::string message;
    };
    const Case cases[] = {
        {request("", "S", "B"), kRecipient},
        {request("ann.example.test", "S", "B"), kRecipient},
        {request("ann@example.test\r\nBcc: x@y.test", "S", "B"), kRecipient},
        {request("ann@example.test", std::nullopt, "B"), kSubject},
        {request("ann@example.test", std::nullopt, std::nullopt, "Welcome"), kSubject},
        {request("ann@example.test", "   ", std::nullopt, "welcome"), kSubject},
        {request("ann@example.test", "   ", std::nullopt), kNoBody},
        {request("ann@example.test", "S", std::nullopt, "welcome "), kNoBody},
        {request("ann@example.test", "S", " \u2003"), kBlankBody},
        {request("ann@example.test", "\t", "B"), kSubject},
        {request("ann@example.test", "Hi\r\nBcc: x@y.test", "B"), "Email subject cannot contain line breaks."},
    };
    test::LogCapture log;
    for (const auto& c : cases) {
        try {
            send(c.dto, console_config());
            ADD_FAILURE() << "accepted: " << c.dto.to;
        } catch (const AppError& e) {
            EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
            EXPECT_EQ(e.message(), c.message) << c.dto.to << " / " << c.dto.subject.value_or("(none)");
        }
    }
    EXPECT_EQ(log.text(), "");  // refusals send and log nothing
}

TEST(SendEmail, ConsoleChannelLogsTheLengthNeverTheBody) {
    test::LogCapture log;
    // The address check lets "a@" through. The body is one character in two UTF-8 bytes, and the
    // log calls it 2 chars, so the length is counted in bytes.
    auto first = send(request("a@", "Subject line", "\xC3\xA9"), console_config());
    auto second = send(request("a@", "Subject line", "\xC3\xA9"), console_config());
    EXPECT_TRUE(first.success);
    EXPECT_EQ(first.provider, "console");
    EXPECT_EQ(first.message, "Email dispatched (console mode) to a@");
    ASSERT_TRUE(first.message_id && second.message_id);
    // 4 characters of "msg_" plus 36 of id; the id is new for each send, even with equal input.
    EXPECT_EQ(first.message_id->size(), 40u);
    EXPECT_EQ(first.message_id->rfind("msg_", 0), 0u);
    EXPECT_NE(first.message_id, second.message_id);
    EXPECT_NE(log.text().find("info: [EMAIL CONSOLE] \nTo: a@\nSubject: Subject line\nBody length: 2 chars\n"
                              "Provider: console\n"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(log.text().find("\xC3\xA9"), std::string::npos);

    test::run_async(send_otp_email("ann@example.test", "987654", "login", console_config()));
    EXPECT_NE(log.text().find("Subject: Your Login Security Code - Korvi\n"), std::string::npos);
    EXPECT_EQ(log.text().find("987654"), std::string::npos);  // the code is never logged
}

TEST(SendEmail, ProviderWordSelectsTheChannel) {
    // Each channel shows itself by its own configuration error, without traffic.
    reset_smtp_transports();
    // The host with a space makes the SMTP transport fail to build, but only while no transport is
    // cached, hence the reset above. Without keys the two API channels stop with their own errors.
    auto cfg = console_config();
    cfg.smtp_host = "bad host";
    cfg.resend_api_key.reset();
    cfg.sendgrid_api_key.reset();
    struct Case {
        std::string provider;
        std::string outcome;
    };
    // Letter case is ignored but blanks are not trimmed: "SMTP" reaches the relay code, while "
    // smtp" ends at the console like an empty or unknown word.
    const Case cases[] = {
        {"smtp", "SMTP dispatch failed: SMTP relay configuration error: "},
        {"SMTP", "SMTP dispatch failed: SMTP relay configuration error: "},
        {"Resend", "RESEND_API_KEY is not configured in .env"},
        {"SENDGRID", "SENDGRID_API_KEY is not configured in .env"},
        {" smtp", "console"},
        {"console", "console"},
        {"", "console"},
        {"mailgun", "console"},
    };
    for (const auto& c : cases) {
        cfg.provider = c.provider;
        std::string outcome;
        try {
            outcome = send(request("ann@example.test", "S", "B"), cfg).provider;
        } catch (const AppError& e) {
            // Cut to the expected length because the SMTP text goes on with the cause of the
            // failure; the comparison is thus a prefix match.
            outcome = e.message().substr(0, c.outcome.size());
        }
        EXPECT_EQ(outcome, c.outcome) << c.provider;
    }
}

// Settled mails, seen through the Resend fake: subject, body and content kind.
class SendThroughApi : public ::testing::Test {
protected:
    // The variable belongs to the whole process, so TearDown removes it before the fake behind the
    // address is destroyed.
    void SetUp() override { config::set_env("RESEND_API_BASE_URL", api.base_url()); }
    void TearDown() override { config::unset_env("RESEND_API_BASE_URL"); }
    config::EmailConfig cfg() {
        auto c = console_config();
        c.provider = "resend";
        c.resend_api_key = "key";
        return c;
    }
    // Needs at least one request already received, as back() on an empty list is undefined.
    std::string last_body() { return api.requests().back().body; }

    testing::FakeMailApi api;
};

TEST_F(SendThroughApi, TemplateMailsAreHtmlWithTheirSubject) {
    auto welcome = request("ann@example.test", std::nullopt, "ignored body", "welcome");
    // A template wins over the caller's body and the plain-text flag: the mail still goes out
    // under "html".
    welcome.is_html = false;
    send(welcome, cfg());
    EXPECT_NE(last_body().find(R"("subject":"Welcome to Korvi )" "\U0001F389" R"(","html":"<!DOCTYPE html>)"),
              std::string::npos)
        << last_body();
    EXPECT_NE(last_body().find("Hi <strong>User</strong>,"), std::string::npos);
    EXPECT_EQ(last_body().find("ignored body"), std::string::npos);

    auto own_subject = request("ann@example.test", "My own", std::nullopt, "login_otp");
    // Blanks around the name are trimmed; the mail above, without a name, greeted "User".
    own_subject.username = "  Bo  ";
    own_subject.otp_code = "654321";
    send(own_subject, cfg());
    EXPECT_NE(last_body().find(R"("subject":"My own")"), std::string::npos);
    EXPECT_NE(last_body().find("Hi <strong>Bo</strong>,"), std::string::npos);
    EXPECT_NE(last_body().find("654321"), std::string::npos);

    send(request("ann@example.test", std::nullopt, std::nullopt, "login_otp"), cfg());
    EXPECT_NE(last_body().find(R"("subject":"Your Login Security Code - Korvi")"), std::string::npos);
}

TEST_F(SendThroughApi, RequestsWithoutTemplateKeepTheirBodyAndKind) {
    send(request("ann@example.test", " S ", " <b>x</b> "), cfg());
    // The whole JSON is compared: blanks around subject and body survive, and html is the kind
    // when is_html is left at its default.
    EXPECT_EQ(last_body(),
              R"({"from":"Korvi App <noreply@korvi.test>","to":["ann@example.test"],"subject":" S ","html":" <b>x</b> "})");
    auto plain = request("ann@example.test", "S", "text");
    plain.is_html = false;
    send(plain, cfg());
    EXPECT_NE(last_body().find(R"("text":"text")"), std::string::npos);
}

TEST_F(SendThroughApi, OneTimeCodeMailsPickSubjectAndTemplateByPurpose) {
    struct Case {
        std::string purpose, subject, phrase;
    };
    // Purposes match exactly: "Login" and "" get the general subject and the registration text.
    // forgot_password has its own subject but shares the login text.
    const Case cases[] = {
        {"login", "Your Login Security Code - Korvi", "to complete your login."},
        {"resend", "Korvi OTP Resend", "to continue your registration:"},
        {"registration", "Welcome to Korvi - Verify Your Email", "Thank you for registering with"},
        {"forgot_password", "Password Reset Code - Korvi", "to complete your login."},
        {"Login", "Your Korvi Verification Code", "Thank you for registering with"},
        {"", "Your Korvi Verification Code", "Thank you for registering with"},
    };
    for (const auto& c : cases) {
        test::run_async(send_otp_email("ann@example.test", "112233", c.purpose, cfg()));
        EXPECT_NE(last_body().find(R"("subject":")" + c.subject + "\""), std::string::npos) << c.purpose;
        EXPECT_NE(last_body().find(c.phrase), std::string::npos) << c.purpose;
        // The greeting name is the part before the @; when that is empty, as in the send after the
        // loop, it becomes "User".
        EXPECT_NE(last_body().find("Hi <strong>ann</strong>,"), std::string::npos);
        EXPECT_NE(last_body().find("112233"), std::string::npos);
    }
    test::run_async(send_otp_email("@example.test", "1", "login", cfg()));
    EXPECT_NE(last_body().find("Hi <strong>User</strong>,"), std::string::npos);

    try {
        test::run_async(send_otp_email("no-at-sign", "1", "login", cfg()));
        ADD_FAILURE();
    } catch (const AppError& e) {
        EXPECT_EQ(e.message(), "Invalid recipient email address.");
    }
}

}  // namespace
}  // namespace korvi::email
