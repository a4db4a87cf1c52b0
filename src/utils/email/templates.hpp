#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvi::email {

// The product's five HTML mails. A request names one by its exact text.
enum class EmailTemplate {
    Welcome,
    LoginOtp,
    ResendOtp,
    FeatureUpdate,
    RegistrationOtp,
};

// Exact, case-sensitive match; anything else means "no template".
std::optional<EmailTemplate> template_from_name(std::string_view name);

std::string default_welcome_subject();
std::string default_login_otp_subject();
std::string default_resend_otp_subject();
std::string default_feature_update_subject();
std::string default_registration_subject();
std::string default_subject(EmailTemplate t);

std::string empty_body_message();

// The user name is trimmed ("User" when that leaves nothing); name and code are
// HTML-escaped because they come from the client. The product web site
// (KORVI_SITE_URL) and the footer notice (KORVI_COPYRIGHT) are read when rendering.
std::string render_welcome_template(std::string_view username);
std::string render_feature_update_template(std::string_view username);
std::string render_login_otp_template(std::string_view username, std::string_view code);
std::string render_resend_otp_template(std::string_view username, std::string_view code);
std::string render_registration_otp_template(std::string_view username, std::string_view code);
std::string render_template(EmailTemplate t, std::string_view username, std::string_view code);

// &, <, >, " and ' replaced by their entities.
std::string html_escape(std::string_view text);

}  // namespace korvi::email
