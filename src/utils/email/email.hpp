#pragma once

#include "config/app_config.hpp"
#include "utils/email/delivery.hpp"
#include "utils/email/mail_request.hpp"

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace korvi::email {

// Checks the request, settles subject, body and content kind (from a template
// or the request itself) and delivers through the channel that cfg.provider
// names: "smtp", "resend", "sendgrid" (any letter case), anything else the
// console (the log). Throws AppError: BadRequest for a refused request,
// InternalError for a failed delivery. Both arguments stay borrowed until the
// returned task ends.
boost::asio::awaitable<Delivery> send_email(const MailRequest& request, const config::EmailConfig& cfg);

// Mails a one-time code with the template and subject of its purpose
// ("login", "resend", "registration", "forgot_password", other).
boost::asio::awaitable<void> send_otp_email(std::string_view to, std::string_view code, std::string_view purpose,
                                            const config::EmailConfig& cfg);

}  // namespace korvi::email
