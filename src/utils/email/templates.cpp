/*
 * Builds the HTML mails and their default subjects. A document is written once, with placeholders
 * in double braces, into a static string on first use; fill then copies it and puts the values of
 * one mail into the copy. The shared frame comes from document, and a mail adds its own part
 * through a callback that writes into the same Html buffer. Request text goes only into the copy,
 * after html_escape, so the static strings stay unchanged for later mails. Callers pick a mail by
 * name through template_from_name, and two switches lead from the enum to its subject and its
 * renderer.
 */
#include "utils/email/templates.hpp"

#include "utils/email/email_settings.hpp"
#include "utils/text.hpp"

#include <initializer_list>

namespace korvi::email {
namespace {

constexpr std::string_view kBlue = "#4a90e2";
// Used by the login mail alone, for both its header bar and its code box.
constexpr std::string_view kTeal = "#0E7C7B";

// Lines of the stored documents end in CR LF.
struct Html {
    // Grows in call order, so the order of the calls is the order of the markup.
    std::string text;
    // Appends indent, content and line ending, so line(2, "<head>") adds ten characters. The
    // content goes in unescaped. A negative indent would become a huge count in the cast and make
    // append throw.
    Html& line(int indent, std::string_view content) {
        text.append(static_cast<std::size_t>(indent), ' ');
        text += content;
        text += "\r\n";
        return *this;
    }
};

// The content is inserted raw, which lets callers use tags such as strong. Pass fixed text or a
// placeholder here and leave client values to fill, which escapes them.
void paragraph(Html& h, std::string_view content) {
    std::string p = "<p>";
    p += content;
    p += "</p>";
    h.line(16, p);
}

// Items sit two columns deeper than the ul tags and, as in paragraph, are not escaped. They are
// copied into the buffer before the call returns, so a braced list at the call site lives long
// enough.
void list(Html& h, std::initializer_list<std::string_view> items) {
    h.line(16, "<ul style=\"margin: 20px 0; padding-left: 20px; color: #555555;\">");
    for (auto item : items) {
        std::string li = "<li>";
        li += item;
        li += "</li>";
        h.line(18, li);
    }
    h.line(16, "</ul>");
}

// The colour lands directly in a style attribute, so it has to be a valid CSS colour.
void code_box(Html& h, std::string_view colour) {
    h.line(16, "<p style=\"text-align: center; margin: 30px 0;\">");
    std::string span = "<span style=\"display: inline-block; background-color: ";
    span += colour;
    span += "; color: #ffffff; font-size: 24px; letter-spacing: 4px; padding: 15px 25px; "
            "border-radius: 6px; font-weight: bold;\">";
    h.line(18, span);
    // Stays in the cached document; fill replaces it only when it is given a code. A mail that
    // uses this box therefore needs a renderer that passes one.
    h.line(20, "{{OTP_CODE}}");
    h.line(18, "</span>");
    h.line(16, "</p>");
}

// The link target is completed by fill, which puts the site address in front of "/download". The
// background colour is written out in the markup, so a change to kBlue does not reach the button.
void button(Html& h, std::string_view label) {
    h.line(16, "<p style=\"text-align: center; margin: 30px 0;\">");
    std::string a =
        "<a href=\"{{SITE_URL}}/download\" style=\"display: inline-block; background-color: #4a90e2; "
        "color: #ffffff; font-size: 18px; padding: 12px 24px; border-radius: 6px; "
        "text-decoration: none; font-weight: bold;\">";
    a += label;
    a += "</a>";
    h.line(18, a);
    h.line(16, "</p>");
}

// Views that are read only while document runs; the mails below point them at literals. The title
// goes into the title tag and the header into the coloured bar, while colour and header_size
// become CSS values of that bar.
struct Layout {
    std::string_view title;
    std::string_view colour;
    std::string_view header_size;
    std::string_view header;
};

// The shared card layout; `content` writes the paragraphs between greeting and sign-off.
template <class Content>
std::string document(const Layout& l, Content content) {
    Html h;
    h.line(0, "<!DOCTYPE html>");
    h.line(0, "<html>");
    h.line(2, "<head>");
    h.line(4, "<meta charset=\"UTF-8\">");
    h.line(4, std::string("<title>").append(l.title).append("</title>"));
    h.line(2, "</head>");
    h.line(2, "<body style=\"margin: 0; padding: 0; background-color: #f8f8f6; font-family: Arial, sans-serif;\">");
    h.line(4, "<table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" style=\"background-color: #f8f8f6; padding: 40px 0;\">");
    h.line(6, "<tr>");
    h.line(8, "<td align=\"center\">");
    h.line(10, "<table width=\"600\" cellpadding=\"0\" cellspacing=\"0\" style=\"background-color: #ffffff; "
               "border-radius: 8px; overflow: hidden; box-shadow: 0 2px 6px rgba(0,0,0,0.1);\">");
    h.line(12, "<tr>");
    h.line(14, std::string("<td style=\"background-color: ")
                   .append(l.colour)
                   .append("; color: #ffffff; padding: 20px; text-align: center; font-weight: bold; font-size: ")
                   .append(l.header_size)
                   .append(";\">"));
    h.line(16, l.header);
    h.line(14, "</td>");
    h.line(12, "</tr>");
    h.line(12, "<tr>");
    h.line(14, "<td style=\"padding: 30px; color: #333333; font-size: 16px; line-height: 1.5;\">");
    paragraph(h, "Hi <strong>{{username}}</strong>,");
    // Runs once, while the body cell is still open, so the callback must close whatever it opens.
    // The helpers write at indent 16 to line up with the greeting.
    content(h);
    h.line(16, "<p style=\"margin-top: 30px;\">Cheers,<br>The Korvi Team</p>");
    h.line(14, "</td>");
    h.line(12, "</tr>");
    h.line(12, "<tr>");
    h.line(14, "<td style=\"background-color: #f0f0f0; padding: 15px; text-align: center; font-size: 12px; color: #777777;\">");
    h.line(16, "{{COPYRIGHT}}");
    h.line(14, "</td>");
    h.line(12, "</tr>");
    h.line(10, "</table>");
    h.line(8, "</td>");
    h.line(6, "</tr>");
    h.line(4, "</table>");
    h.line(2, "</body>");
    h.line(0, "</html>");
    // A member of a local object is not moved implicitly on return, so without std::move the whole
    // document would be copied.
    return std::move(h.text);
}

// The function-local static is built on the first call, and the language makes concurrent first
// callers wait for it. The returned reference stays valid until program exit; the other document
// functions work the same way.
const std::string& welcome_document() {
    static const std::string doc = document(
        {"Welcome to Korvi", kBlue, "22px", "Welcome to Korvi \U0001F389"}, [](Html& h) {
            paragraph(h, "We\u2019re excited to have you join <strong>Korvi</strong>! You\u2019ve successfully "
                         "registered and your account is now ready to use.");
            paragraph(h, "Here\u2019s what you can do next:");
            list(h, {"Start testing your APIs instantly", "Organize requests into collections",
                     "Collaborate with your team in real-time"});
            button(h, "Download Korvi");
            paragraph(h, "If you have any questions, our support team is here to help.");
        });
    return doc;
}

// The six digits and the ten minutes are fixed words. Nothing here checks the code's length or
// lifetime, so this text has to be changed by hand when those rules change.
const std::string& login_otp_document() {
    static const std::string doc = document(
        {"Login Security Code", kTeal, "20px", "Korvi Account Security"}, [](Html& h) {
            paragraph(h, "Here is your 6-digit One-Time Password (OTP) to sign in to your "
                         "<strong>Korvi</strong> account:");
            code_box(h, kTeal);
            paragraph(h, "This code is valid for <strong>10 minutes</strong>. Please enter it in the "
                         "application to complete your login.");
            paragraph(h, "If you did not request this login code, someone may be trying to access your "
                         "account. Please verify your credentials or contact support.");
        });
    return doc;
}

// Worded for a registration that is still open: the code activates the account, whereas the login
// mail's code completes a sign-in.
const std::string& resend_otp_document() {
    static const std::string doc = document(
        {"Resend OTP - Korvi", kBlue, "20px", "Korvi OTP Resend"}, [](Html& h) {
            paragraph(h, "You requested to resend your One-Time Password (OTP). Please use the code below "
                         "to continue your registration:");
            code_box(h, kBlue);
            paragraph(h, "This OTP is valid for <strong>10 minutes</strong>. Please enter it in the app to "
                         "activate your account.");
            paragraph(h, "If you didn\u2019t request this resend, you can safely ignore this email.");
        });
    return doc;
}

// Has no code box, so its renderer passes no code. The list of features is part of the cached
// text, and a new announcement means editing it here.
const std::string& feature_update_document() {
    static const std::string doc = document(
        {"New Feature Update - Korvi", kBlue, "22px", "\U0001F680 Korvi Feature Update"}, [](Html& h) {
            paragraph(h, "We\u2019re excited to share the latest updates to <strong>Korvi</strong> that make "
                         "your API testing experience even better:");
            list(h, {"\U0001F50D Enhanced API request inspector with detailed logs",
                     "\u26A1 Faster response rendering for large payloads",
                     "\U0001F4C2 Save and organize test collections with tags",
                     "\U0001F91D Team collaboration with shared workspaces"});
            button(h, "Download Latest Version");
            paragraph(h, "We\u2019d love to hear your feedback on these updates. Your input helps us build the "
                         "best API testing tool for developers like you.");
        });
    return doc;
}

const std::string& registration_otp_document() {
    static const std::string doc = document(
        {"User Registration OTP", kBlue, "20px", "Welcome to Korvi"}, [](Html& h) {
            paragraph(h, "Thank you for registering with <strong>Korvi</strong>. To complete your sign-up, "
                         "please verify your email using the One-Time Password (OTP) below:");
            code_box(h, kBlue);
            paragraph(h, "This OTP is valid for <strong>10 minutes</strong>. Please enter it in the app to "
                         "activate your account.");
            paragraph(h, "If you didn\u2019t request this, you can safely ignore this email.");
        });
    return doc;
}

// The search resumes behind the inserted value, so a value that contains the placeholder cannot
// cause an endless loop. With "a{{username}}b" and "Al", the match at 1 becomes "aAlb" and the
// search goes on at 3. The placeholder must not be empty, because an empty one would match at
// every position.
void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
    for (auto pos = text.find(placeholder); pos != std::string::npos;
         pos = text.find(placeholder, pos + value.size()))
        text.replace(pos, placeholder.size(), value);
}

// Operator settings first, then the name, then the code: a name that holds the
// code placeholder shows the code, as the plain substitution always did.
std::string fill(const std::string& doc, std::string_view username, const std::string_view* code) {
    MailSettings settings = mail_settings_from_env();
    // Works on a copy because doc is the shared static that later mails start from.
    std::string out = doc;
    // Escaping matters here too: the address ends up inside a quoted href, where a bare quote
    // would end the attribute. The escaped temporary lives until replace_all returns.
    replace_all(out, "{{SITE_URL}}", html_escape(settings.site_url));
    replace_all(out, "{{COPYRIGHT}}", html_escape(settings.copyright));
    std::string_view name = util::trim_white_space(username);
    replace_all(out, "{{username}}", html_escape(name.empty() ? std::string_view("User") : name));
    // A null pointer means the mail has no code. An empty code is different: it still replaces the
    // placeholder and leaves the box blank.
    if (code) replace_all(out, "{{OTP_CODE}}", html_escape(*code));
    return out;
}

}  // namespace

// A new template needs a line here as well as a case in default_subject and in render_template.
std::optional<EmailTemplate> template_from_name(std::string_view name) {
    if (name == "welcome") return EmailTemplate::Welcome;
    if (name == "login_otp") return EmailTemplate::LoginOtp;
    if (name == "resend_otp") return EmailTemplate::ResendOtp;
    if (name == "feature_update") return EmailTemplate::FeatureUpdate;
    if (name == "registration_otp") return EmailTemplate::RegistrationOtp;
    return std::nullopt;
}

// Subjects are separate from the titles and headers inside the documents, even where the words
// agree, so a rewording has to be made in both places.
std::string default_welcome_subject() { return "Welcome to Korvi \U0001F389"; }
std::string default_login_otp_subject() { return "Your Login Security Code - Korvi"; }
std::string default_resend_otp_subject() { return "Korvi OTP Resend"; }
std::string default_feature_update_subject() { return "\U0001F680 Korvi Feature Update"; }
std::string default_registration_subject() { return "Welcome to Korvi - Verify Your Email"; }

// The switch has no default label, which lets a compiler warn when an enumerator is left out.
std::string default_subject(EmailTemplate t) {
    switch (t) {
        case EmailTemplate::Welcome: return default_welcome_subject();
        case EmailTemplate::LoginOtp: return default_login_otp_subject();
        case EmailTemplate::ResendOtp: return default_resend_otp_subject();
        case EmailTemplate::FeatureUpdate: return default_feature_update_subject();
        case EmailTemplate::RegistrationOtp: return default_registration_subject();
    }
    // Reached only by a value outside the enumerators, such as one made by a cast; the subject is
    // then empty.
    return {};
}

std::string empty_body_message() { return "Email body cannot be empty when no template is selected."; }

std::string render_welcome_template(std::string_view username) {
    return fill(welcome_document(), username, nullptr);
}
std::string render_feature_update_template(std::string_view username) {
    return fill(feature_update_document(), username, nullptr);
}
// The address of the by-value parameter is enough, since fill is done with it before this function
// returns.
std::string render_login_otp_template(std::string_view username, std::string_view code) {
    return fill(login_otp_document(), username, &code);
}
std::string render_resend_otp_template(std::string_view username, std::string_view code) {
    return fill(resend_otp_document(), username, &code);
}
std::string render_registration_otp_template(std::string_view username, std::string_view code) {
    return fill(registration_otp_document(), username, &code);
}

// The code is ignored for Welcome and FeatureUpdate, so callers may pass an empty view for those
// two.
std::string render_template(EmailTemplate t, std::string_view username, std::string_view code) {
    switch (t) {
        case EmailTemplate::Welcome: return render_welcome_template(username);
        case EmailTemplate::LoginOtp: return render_login_otp_template(username, code);
        case EmailTemplate::ResendOtp: return render_resend_otp_template(username, code);
        case EmailTemplate::FeatureUpdate: return render_feature_update_template(username);
        case EmailTemplate::RegistrationOtp: return render_registration_otp_template(username, code);
    }
    return {};
}

// Makes one pass over the input, so the ampersands it writes are not escaped again: "<b>&" becomes
// "&lt;b&gt;&amp;". Calling it twice does escape twice. Braces pass through unchanged, which is
// why the order of substitutions in fill matters.
std::string html_escape(std::string_view text) {
    std::string out;
    // A lower bound only; the string grows further when entities are added.
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace korvi::email
