#pragma once

#include "config/app_config.hpp"
#include "utils/email/delivery.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace korvi::email {

// The Resend and SendGrid channels of send_email. Each posts one JSON request
// to the base address of its setting (RESEND_API_BASE_URL,
// SENDGRID_API_BASE_URL: https, or http to loopback) and throws AppError
// InternalError for a missing key or setting and for a failed delivery.
boost::asio::awaitable<Delivery> deliver_via_resend(std::string_view to, std::string_view subject,
                                                    std::string_view body, bool html, const config::EmailConfig& cfg);
boost::asio::awaitable<Delivery> deliver_via_sendgrid(std::string_view to, std::string_view subject,
                                                      std::string_view body, bool html, const config::EmailConfig& cfg);

// The request bodies, in the members' documented order.
std::string resend_request_body(std::string_view to, std::string_view subject, std::string_view body, bool html,
                                const config::EmailConfig& cfg);
std::string sendgrid_request_body(std::string_view to, std::string_view subject, std::string_view body, bool html,
                                  const config::EmailConfig& cfg);

// The "id" string of a JSON object body; nothing for any other body.
std::optional<std::string> resend_message_id(std::string_view body);

// Whether a configured base address may carry the key: https anywhere, http
// only to a loopback host.
bool acceptable_api_base_url(std::string_view url);

}  // namespace korvi::email
