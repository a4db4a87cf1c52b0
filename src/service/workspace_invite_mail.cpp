/*
 * Builds the HTML mails that carry a workspace invite code and sends them from background tasks.
 * The builders, for a new invitation, a re-sent code and a changed role, assemble a body from
 * shared HTML fragments and pass it to one helper that fills in the mail request. Several
 * fragments open elements that the format strings close later, so the two have to be edited
 * together. Sending is a separate step: a coroutine owns the finished request and the mail
 * settings, and turns an application error into a log line, or into nothing when the notice is
 * empty.
 */
#include "service/workspace_invite_mail.hpp"

#include "error/app_error.hpp"
#include "utils/background.hpp"
#include "utils/email/email.hpp"
#include "utils/email/templates.hpp"
#include "utils/log.hpp"

#include <fmt/format.h>

#include <utility>

namespace korvi::service::workspace_service::mail {
namespace {

constexpr const char* kLogTarget = "app_lib::service::workspace_service";

// ---- The pieces of the bodies, one line of HTML each.

constexpr std::string_view kOuterBox =
    "<div style=\"font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, sans-serif; max-width: 520px; "
    "margin: 0 auto; padding: 24px; border: 1px solid #e2e8f0; border-radius: 12px; background: #ffffff;\">";
// Leaves a div and the heading inside it open; the text after it has to close the heading first,
// then the div.
constexpr std::string_view kCardHeading =
    "<div style=\"margin-bottom: 20px;\"><h2 style=\"margin: 0; color: #0E7C7B; font-size: 20px;\">";
constexpr std::string_view kCardLead = "<p style=\"color: #334155; font-size: 14px; line-height: 1.5;\">";
constexpr std::string_view kCodeBox =
    "<div style=\"background: #f8fafc; border: 2px dashed #0E7C7B; border-radius: 10px; padding: 18px; "
    "text-align: center; margin: 24px 0;\">";
constexpr std::string_view kCardLabel =
    "<div style=\"font-size: 11px; text-transform: uppercase; letter-spacing: 1px; color: #64748b; "
    "margin-bottom: 6px;\">";
constexpr std::string_view kCode =
    "<div style=\"font-size: 30px; font-weight: 800; font-family: monospace; letter-spacing: 6px; color: #0f172a;\">";
// A stopwatch sign with the selector that asks for its emoji form; the trailing space keeps it off
// the text that follows.
constexpr std::string_view kStopwatch = "\u23F1\uFE0F ";

// Escapes first and wraps afterwards, so the ampersand in a workspace named R&D cannot be read as
// HTML. The result is finished HTML: escaping it once more would show the bold element as text.
std::string strong(std::string_view text) { return "<strong>" + email::html_escape(text) + "</strong>"; }

// The caller's label_div must open exactly one div, because one closing div follows the label; the
// last two end the code line and the dashed box. Only the code is escaped, so the label has to be
// fixed text.
std::string code_box(std::string_view label_div, std::string_view label, std::string_view code) {
    return fmt::format("{}{}{}</div>{}{}</div></div>", kCodeBox, label_div, label, kCode, email::html_escape(code));
}

std::string invitation_body(Form form, std::string_view inviter_email, std::string_view workspace_name,
                            std::string_view code) {
    // Both values are escaped by strong() here, so each form inserts this sentence as it stands.
    std::string invited = strong(inviter_email) + " has invited you to collaborate on workspace " +
                          strong(workspace_name) + " in Korvi.";
    if (form == Form::cloud) {
        return fmt::format(
            "{}<div style=\"margin-bottom: 20px;\"><h2 style=\"color: #0E7C7B; margin: 0;\">Korvi Workspace "
            "Invitation</h2></div><p style=\"color: #334155; font-size: 14px;\">{}</p><p style=\"color: #334155;\">"
            "Share this 10-minute invite code or enter it in your Korvi application to activate workspace access:"
            "</p>{}<p style=\"color: #e11d48; font-size: 12px;\">{}Validity: 10 minutes.</p></div>",
            kOuterBox, invited,
            code_box("<div style=\"font-size: 11px; text-transform: uppercase; color: #64748b;\">",
                     "10-Minute Invite Code", code),
            kStopwatch);
    }
    // The inviter's address appears a second time in this form, outside the shared sentence, and
    // so needs its own escape. The arguments are all strings: two in the wrong order would still
    // compile and garble the mail.
    return fmt::format(
        "{}{}Korvi Workspace Invitation</h2></div>{}{}</p><p style=\"color: #334155; font-size: 13px;\">Share this "
        "10-minute invite code with the inviter or enter it in your Korvi application to activate workspace access:"
        "</p>{}<div style=\"background: #fff1f2; border: 1px solid #fecdd3; border-radius: 8px; padding: 12px; "
        "margin-bottom: 20px;\"><p style=\"margin: 0; color: #e11d48; font-size: 12px; font-weight: 500;\">{}"
        "<strong>Validity:</strong> This code expires in <strong>10 minutes</strong>. Share it with {} to grant "
        "workspace access.</p></div><hr style=\"border: none; border-top: 1px solid #e2e8f0; margin: 20px 0;\" />"
        "<p style=\"font-size: 11px; color: #94a3b8; margin: 0;\">Korvi Desktop & Cloud API Collaboration</p></div>",
        kOuterBox, kCardHeading, kCardLead, invited, code_box(kCardLabel, "10-Minute Invite Code", code), kStopwatch,
        email::html_escape(inviter_email));
}

// The card of a re-issued code: a heading, a lead sentence (its values
// already escaped) and the new code.
std::string card(std::string_view heading, std::string_view lead, std::string_view code) {
    // The heading and the lead go in unescaped, which lets the lead carry bold values; a caller
    // escapes them before the call.
    return fmt::format(
        "{}{}{}</h2></div>{}{}</p>{}<p style=\"margin: 0; color: #e11d48; font-size: 12px; font-weight: 500;\">{}"
        "This code expires in 10 minutes.</p></div>",
        kOuterBox, kCardHeading, heading, kCardLead, lead, code_box(kCardLabel, "New 10-Minute Invite Code", code),
        kStopwatch);
}

// The recipient's address serves as the username too. The views are copied into strings, so the
// request no longer depends on the caller's buffers.
email::MailRequest message(std::string_view to, std::string subject, std::string body, std::string_view code) {
    return email::MailRequest{.to = std::string(to),
                              .subject = std::move(subject),
                              .body = std::move(body),
                              .template_ = std::nullopt,
                              .username = std::string(to),
                              .otp_code = std::string(code),
                              .is_html = true};
}

// The parameters are taken by value so that they live in the coroutine's frame; references could
// dangle once the request that started the task has ended.
boost::asio::awaitable<void> deliver(email::MailRequest message, config::EmailConfig config, std::string notice) {
    try {
        co_await email::send_email(message, config);
    } catch (const AppError& e) {
        // Only an AppError ends here. Any other exception leaves the coroutine and goes to
        // whatever runs it.
        if (!notice.empty()) util::module_logger(kLogTarget)->warn("{}{}", notice, error::fmt_display(e));
    }
}

}  // namespace

email::MailRequest invitation(Form form, std::string_view to, std::string_view inviter_email,
                              std::string_view workspace_name, std::string_view code) {
    // The code travels twice, inside the body and as the request's own otp_code field.
    return message(to, fmt::format("Workspace Invitation Code: {}", workspace_name),
                   invitation_body(form, inviter_email, workspace_name, code), code);
}

email::MailRequest resent_code(Form form, std::string_view to, std::string_view workspace_name, std::string_view code) {
    // The cloud form is a bare heading and one line, with the workspace named only in the subject;
    // the local form uses the full card.
    std::string body =
        form == Form::cloud
            ? fmt::format("<h3>New 10-Minute Invite Code: {}</h3><p>Expires in 10 minutes.</p>", email::html_escape(code))
            : card("Korvi Workspace Invitation Code (Resent)",
                   "Here is your updated invitation code to join workspace " + strong(workspace_name) + ":", code);
    return message(to, fmt::format("Updated Workspace Invitation Code: {}", workspace_name), std::move(body), code);
}

email::MailRequest updated_invitation(std::string_view to, std::string_view workspace_name, std::string_view role,
                                      std::string_view code) {
    std::string lead = "Your invitation to join workspace " + strong(workspace_name) + " has been updated with role " +
                       strong(role) + ":";
    return message(to, fmt::format("Updated Workspace Invitation: {}", workspace_name),
                   card("Korvi Workspace Invitation (Updated)", lead, code), code);
}

void spawn_delivery(const boost::asio::any_io_executor& executor, email::MailRequest message,
                    config::EmailConfig config, std::string_view failure_notice) {
    // The notice is a view, so it is copied into a string before the task starts and may outlive
    // the caller.
    util::spawn_background(executor, kLogTarget, "invitation mail task",
                           deliver(std::move(message), std::move(config), std::string(failure_notice)));
}

}  // namespace korvi::service::workspace_service::mail
