#pragma once

// The invitation mails: their subjects and one-line HTML bodies, and the
// detached task that delivers one. Every value placed into a body is
// HTML-escaped.

#include "config/app_config.hpp"
#include "utils/email/mail_request.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <string>
#include <string_view>

namespace korvi::service::workspace_service::mail {

// The mail of a new code invitation. The two stores' forms differ in wording
// and style.
enum class Form { cloud, local };
email::MailRequest invitation(Form form, std::string_view to, std::string_view inviter_email,
                              std::string_view workspace_name, std::string_view code);
email::MailRequest resent_code(Form form, std::string_view to, std::string_view workspace_name, std::string_view code);
email::MailRequest updated_invitation(std::string_view to, std::string_view workspace_name, std::string_view role,
                                      std::string_view code);

// What a failed delivery logs: a warning on app_lib::service::workspace_service,
// this text followed by the error's display text; kQuiet logs nothing.
inline constexpr std::string_view kInvitationNotice = "Email dispatch notice: ";
inline constexpr std::string_view kResendNotice = "Resend email dispatch notice: ";
inline constexpr std::string_view kUpdateNotice = "Update invite email notice: ";
inline constexpr std::string_view kQuiet = "";

// Delivers the mail in a task of its own; the request does not wait for it.
void spawn_delivery(const boost::asio::any_io_executor& executor, email::MailRequest message,
                    config::EmailConfig config, std::string_view failure_notice);

}  // namespace korvi::service::workspace_service::mail
