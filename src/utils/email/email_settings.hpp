#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvi::email {

// Deployment settings of the mail code that are not part of EmailConfig. None
// has a built-in value that points at another machine.
struct MailSettings {
    std::optional<std::string> resend_api_base_url;    // RESEND_API_BASE_URL
    std::optional<std::string> sendgrid_api_base_url;  // SENDGRID_API_BASE_URL
    std::string message_id_domain;                     // KORVI_MESSAGE_ID_DOMAIN, else "localhost"
    std::string site_url;                              // KORVI_SITE_URL, else empty (relative links)
    std::string copyright;                             // KORVI_COPYRIGHT, else empty
};

MailSettings mail_settings_from_env();

// Where the relay ports and trust anchors come from. Production keeps the
// standard ports and the system certificate store; tests point them at the fake
// servers on loopback.
struct DeliveryEndpoints {
    std::uint16_t implicit_tls_port = 465;
    std::uint16_t starttls_port = 587;
    std::string ca_file;  // empty: the system store
};

DeliveryEndpoints delivery_endpoints();
void set_delivery_endpoints(DeliveryEndpoints endpoints);

}  // namespace korvi::email
