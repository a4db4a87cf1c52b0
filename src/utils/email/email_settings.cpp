/*
 * Reads the mail settings from the environment afresh at each call, and keeps the relay ports and
 * CA path in one mutex-guarded process-wide value.
 */
#include "utils/email/email_settings.hpp"

#include "config/env.hpp"
#include "utils/text.hpp"

#include <mutex>

namespace korvi::email {
namespace {

std::optional<std::string> read_setting(const char* name) {
    auto v = config::env_text(name);
    // A blank value counts as unset, so KORVI_MESSAGE_ID_DOMAIN set to spaces still gives
    // "localhost".
    if (!v || util::is_blank(*v)) return std::nullopt;
    return v;
}

std::mutex endpoints_mutex;
DeliveryEndpoints endpoints;

}  // namespace

MailSettings mail_settings_from_env() {
    MailSettings s;
    s.resend_api_base_url = read_setting("RESEND_API_BASE_URL");
    s.sendgrid_api_base_url = read_setting("SENDGRID_API_BASE_URL");
    s.message_id_domain = read_setting("KORVI_MESSAGE_ID_DOMAIN").value_or("localhost");
    s.site_url = read_setting("KORVI_SITE_URL").value_or("");
    s.copyright = read_setting("KORVI_COPYRIGHT").value_or("");
    return s;
}

DeliveryEndpoints delivery_endpoints() {
    std::lock_guard lock(endpoints_mutex);
    // Returned as a copy made under the lock, so a concurrent set cannot change ca_file mid-read.
    return endpoints;
}

void set_delivery_endpoints(DeliveryEndpoints e) {
    std::lock_guard lock(endpoints_mutex);
    endpoints = std::move(e);
}

}  // namespace korvi::email
