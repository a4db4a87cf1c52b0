#pragma once

#include "config/app_config.hpp"
#include "utils/email/delivery.hpp"
#include "utils/email/smtp_transport.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace korvi::email {

// The two process-wide relay transports, built on first use from that call's
// configuration and kept until the process ends. A failed build leaves the
// cell empty for the next call to try.
OrError<SmtpTransportHandle> get_smtp_ssl_transport(const config::EmailConfig& cfg);
OrError<SmtpTransportHandle> get_smtp_starttls_transport(const config::EmailConfig& cfg);
// Empties both cells (tests only: production never rebuilds a transport).
void reset_smtp_transports();

struct RelayReply {
    std::string text;  // the relay's final reply
};

// Builds the message and submits it: implicit TLS on 465 first when smtp_port
// is 465 or smtp_secure is set, else STARTTLS on 587 first; the other is the
// one fallback. Gives the relay's reply or the error text.
boost::asio::awaitable<OrError<RelayReply>> send_via_smtp(std::string_view to, std::string_view subject,
                                                          std::string_view body, bool html,
                                                          const config::EmailConfig& cfg);

// The SMTP channel of send_email: throws AppError InternalError on failure.
boost::asio::awaitable<Delivery> deliver_via_smtp(std::string_view to, std::string_view subject, std::string_view body,
                                                  bool html, const config::EmailConfig& cfg);

}  // namespace korvi::email
