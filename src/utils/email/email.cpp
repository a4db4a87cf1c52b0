/*
 * Turns a mail request into a final subject, body and content kind and passes them to one delivery
 * channel. The request is settled before the channel is chosen, so a refused request fails the
 * same way on each of them. One-time codes take the same path: their purpose only selects the
 * subject and template of an ordinary request.
 */
#include "utils/email/email.hpp"

#include "error/app_error.hpp"
#include "utils/ascii.hpp"
#include "utils/text.hpp"
#include "utils/uuid.hpp"
#include "utils/email/email_log.hpp"
#include "utils/email/smtp_delivery.hpp"
#include "utils/email/templates.hpp"
#include "utils/email/web_api.hpp"

#include <algorithm>

namespace korvi::email {
namespace {

enum class Channel { Console, Smtp, Resend, SendGrid };

// The three channel words are ASCII, so ASCII lower-casing decides exactly as
// full Unicode lower-casing would.
Channel channel_of(std::string_view provider) {
    std::string lower(provider);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c); });
    if (lower == "smtp") return Channel::Smtp;
    if (lower == "resend") return Channel::Resend;
    if (lower == "sendgrid") return Channel::SendGrid;
    return Channel::Console;
}

struct Mail {
    std::string subject;
    std::string body;
    bool html = true;
};

// Steps 1 to 3: recipient, subject and body, blank checks. Line breaks in the
// recipient or subject would become header lines, so they are refused here.
Mail settle(const MailRequest& r) {
    // A coarse test that applies to all channels; the SMTP path later parses the address in full
    // with parse_mailbox.
    if (r.to.find('@') == std::string::npos || util::has_line_break(r.to))
        throw AppError::bad_request("Invalid recipient email address.");
    Mail mail;
    // A name that template_from_name does not know is no error in itself: control falls to the
    // else branch, which needs the request's own subject and body. With a known template, the
    // request's body and is_html are ignored and html stays true.
    if (auto t = r.template_ ? template_from_name(*r.template_) : std::nullopt) {
        mail.subject = r.subject ? *r.subject : default_subject(*t);
        mail.body = render_template(*t, r.username ? std::string_view(*r.username) : "User",
                                    r.otp_code ? std::string_view(*r.otp_code) : "");
    } else {
        if (!r.subject) throw AppError::bad_request("Email subject cannot be empty.");
        if (!r.body) throw AppError::bad_request(empty_body_message());
        mail.subject = *r.subject;
        mail.body = *r.body;
        mail.html = r.is_html.value_or(true);
    }
    // These checks cover both branches, so a template combined with a subject of two spaces is
    // refused too.
    if (util::is_blank(mail.subject)) throw AppError::bad_request("Email subject cannot be empty.");
    if (util::is_blank(mail.body)) throw AppError::bad_request("Email body cannot be empty.");
    if (util::has_line_break(mail.subject)) throw AppError::bad_request("Email subject cannot contain line breaks.");
    return mail;
}

// Only the size of the body is logged, not its text, which may carry a one-time code.
Delivery log_to_console(std::string_view to, const Mail& mail) {
    std::string id = "msg_" + util::new_uuid_v4();
    email_log()->info("[EMAIL CONSOLE] \nTo: {}\nSubject: {}\nBody length: {} chars\nProvider: console", to,
                      mail.subject, mail.body.size());
    return {true, "Email dispatched (console mode) to " + std::string(to), std::move(id), "console"};
}

}  // namespace

boost::asio::awaitable<Delivery> send_email(const MailRequest& request, const config::EmailConfig& cfg) {
    // The mail lives in this coroutine's frame, so views of its subject and body stay valid while
    // a channel is awaited. An exception from settle reaches the caller when the task is awaited,
    // not when send_email is called.
    Mail mail = settle(request);
    switch (channel_of(cfg.provider)) {
        case Channel::Smtp: co_return co_await deliver_via_smtp(request.to, mail.subject, mail.body, mail.html, cfg);
        case Channel::Resend:
            co_return co_await deliver_via_resend(request.to, mail.subject, mail.body, mail.html, cfg);
        case Channel::SendGrid:
            co_return co_await deliver_via_sendgrid(request.to, mail.subject, mail.body, mail.html, cfg);
        case Channel::Console: break;
    }
    co_return log_to_console(request.to, mail);
}

// The awaitable starts only when it is awaited or spawned, so the text behind the three views must
// still exist then.
boost::asio::awaitable<void> send_otp_email(std::string_view to, std::string_view code, std::string_view purpose,
                                            const config::EmailConfig& cfg) {
    MailRequest request;
    if (purpose == "login") {
        request.subject = "Your Login Security Code - Korvi";
        request.template_ = "login_otp";
    } else if (purpose == "resend") {
        request.subject = "Korvi OTP Resend";
        request.template_ = "resend_otp";
    } else if (purpose == "registration") {
        request.subject = "Welcome to Korvi - Verify Your Email";
        request.template_ = "registration_otp";
    } else if (purpose == "forgot_password") {
        // Shares the login template; the subject set here takes precedence over that template's
        // default.
        request.subject = "Password Reset Code - Korvi";
        request.template_ = "login_otp";
    } else {
        request.subject = "Your Korvi Verification Code";
        request.template_ = "registration_otp";
    }
    request.to = std::string(to);
    // "a@b" greets "a". Without an "@" the whole text is taken, and settle then refuses the
    // request.
    request.username = std::string(to.substr(0, to.find('@')));
    request.otp_code = std::string(code);
    request.is_html = true;
    co_await send_email(request, cfg);
}

}  // namespace korvi::email
