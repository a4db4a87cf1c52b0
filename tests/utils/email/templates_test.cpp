#include "utils/email/templates.hpp"

#include "config/env.hpp"

#include <gtest/gtest.h>

namespace korvi::email {
namespace {

// Counts matches that do not overlap, because the search resumes behind each match: "aa" occurs
// once in "aaa". The part must not be empty, since the position would then stop advancing and the
// loop would never end.
int count(const std::string& text, std::string_view part) {
    int n = 0;
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) ++n;
    return n;
}

TEST(Templates, EachTemplateHasItsLayoutAndTexts) {
    struct Case {
        EmailTemplate t;
        std::string name, subject, title, colour, header, phrase;
        // True when the template has a code box; it then shows the code and the ten minute limit
        // once each and has no download link, otherwise the reverse.
        bool code;
    };
    const Case cases[] = {
        {EmailTemplate::Welcome, "welcome", "Welcome to Korvi \U0001F389", "Welcome to Korvi", "#4a90e2",
         "Welcome to Korvi \U0001F389", "You\u2019ve successfully registered", false},
        {EmailTemplate::LoginOtp, "login_otp", "Your Login Security Code - Korvi", "Login Security Code", "#0E7C7B",
         "Korvi Account Security", "to complete your login.", true},
        {EmailTemplate::ResendOtp, "resend_otp", "Korvi OTP Resend", "Resend OTP - Korvi", "#4a90e2",
         "Korvi OTP Resend", "to continue your registration:", true},
        {EmailTemplate::FeatureUpdate, "feature_update", "\U0001F680 Korvi Feature Update",
         "New Feature Update - Korvi", "#4a90e2", "\U0001F680 Korvi Feature Update",
         "<li>\u26A1 Faster response rendering for large payloads</li>", false},
        {EmailTemplate::RegistrationOtp, "registration_otp", "Welcome to Korvi - Verify Your Email",
         "User Registration OTP", "#4a90e2", "Welcome to Korvi", "Thank you for registering with", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(template_from_name(c.name), c.t);
        EXPECT_EQ(default_subject(c.t), c.subject);
        std::string html = render_template(c.t, "Ann", "123456");
        EXPECT_EQ(html.rfind("<!DOCTYPE html>\r\n", 0), 0u);
        EXPECT_NE(html.find("<meta charset=\"UTF-8\">"), std::string::npos);
        EXPECT_NE(html.find("<title>" + c.title + "</title>"), std::string::npos);
        EXPECT_NE(html.find("background-color: " + c.colour + "; color: #ffffff; padding: 20px;"), std::string::npos);
        // The indentation and line ends tie the header to a line of its own, so the same words
        // inside the title do not satisfy this check.
        EXPECT_NE(html.find("\r\n" + std::string(16, ' ') + c.header + "\r\n"), std::string::npos);
        EXPECT_NE(html.find(c.phrase), std::string::npos);
        EXPECT_EQ(count(html, "Hi <strong>Ann</strong>,"), 1);
        EXPECT_EQ(count(html, "Cheers,<br>The Korvi Team"), 1);
        EXPECT_EQ(count(html, "\n"), count(html, "\r\n"));  // CR LF line ends only
        EXPECT_EQ(count(html, "123456"), c.code ? 1 : 0);
        EXPECT_EQ(count(html, "<strong>10 minutes</strong>"), c.code ? 1 : 0);
        EXPECT_EQ(count(html, "/download\""), c.code ? 0 : 1);
        EXPECT_EQ(html.find("{{"), std::string::npos);
    }
    EXPECT_EQ(default_login_otp_subject(), "Your Login Security Code - Korvi");
    EXPECT_EQ(empty_body_message(), "Email body cannot be empty when no template is selected.");
}

TEST(Templates, OnlyExactNamesSelectATemplate) {
    // Lookup is case-sensitive, trims nothing and needs the whole name: "otp" ends a valid name
    // yet selects nothing.
    for (std::string name : {"Welcome", "welcome ", " welcome", "LOGIN_OTP", "", "otp"})
        EXPECT_EQ(template_from_name(name), std::nullopt) << name;
}

// A name that is blank, even if made of Unicode spaces, becomes "User", and other names lose their
// outer spaces. The code keeps its spaces, as " 42 " shows, and an empty one leaves just the 20
// spaces of indentation. A name equal to the code placeholder comes out as 777, the code itself.
TEST(Templates, NameAndCodeAreTrimmedOrDefaultedAndEscaped) {
    struct Case {
        std::string username, code, greeting, code_line;
    };
    const Case cases[] = {
        {"", "", "Hi <strong>User</strong>,", std::string(20, ' ') + "\r\n"},
        {" \t\u00A0\u3000 ", "1", "Hi <strong>User</strong>,", std::string(20, ' ') + "1\r\n"},
        {"  Ann Lee  ", " 42 ", "Hi <strong>Ann Lee</strong>,", std::string(20, ' ') + " 42 \r\n"},
        {"<script>alert('x')</script>&", "<b>", "Hi <strong>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;</strong>,",
         std::string(20, ' ') + "&lt;b&gt;\r\n"},
        {"{{OTP_CODE}}", "777", "Hi <strong>777</strong>,", std::string(20, ' ') + "777\r\n"},
    };
    for (const auto& c : cases) {
        std::string html = render_login_otp_template(c.username, c.code);
        EXPECT_NE(html.find(c.greeting), std::string::npos) << c.username;
        EXPECT_NE(html.find(c.code_line), std::string::npos) << c.code;
    }
    // Templates without a code box leave the placeholder text alone.
    EXPECT_NE(render_welcome_template("{{OTP_CODE}}").find("Hi <strong>{{OTP_CODE}}</strong>,"), std::string::npos);
}

TEST(Templates, SiteAddressAndCopyrightComeFromTheSettings) {
    // Start from known settings, as values inherited from the environment would change the link;
    // without a site address it is relative.
    config::unset_env("KORVI_SITE_URL");
    config::unset_env("KORVI_COPYRIGHT");
    std::string plain = render_welcome_template("Ann");
    EXPECT_NE(plain.find("<a href=\"/download\""), std::string::npos);

    // Set after a render has already happened, so a renderer that kept the earlier values would
    // fail here.
    config::set_env("KORVI_SITE_URL", "https://korvi.example");
    config::set_env("KORVI_COPYRIGHT", "\u00A9 2026 Korvi & Co \"Ltd\"");
    std::string set = render_feature_update_template("Ann");
    config::unset_env("KORVI_SITE_URL");
    config::unset_env("KORVI_COPYRIGHT");
    EXPECT_NE(set.find("<a href=\"https://korvi.example/download\""), std::string::npos);
    EXPECT_NE(set.find(">Download Latest Version</a>"), std::string::npos);
    EXPECT_NE(set.find("\u00A9 2026 Korvi &amp; Co &quot;Ltd&quot;\r\n"), std::string::npos);
}

}  // namespace
}  // namespace korvi::email
