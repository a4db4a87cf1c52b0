#pragma once

#include <optional>
#include <string>

namespace korvi::email {

// A mail to send: a built-in template (filled with username and code), or a
// subject and body of its own.
struct MailRequest {
    std::string to;
    std::optional<std::string> subject;
    std::optional<std::string> body;
    std::optional<std::string> template_;  // names a built-in template
    std::optional<std::string> username;   // put into the template
    std::optional<std::string> otp_code;
    std::optional<bool> is_html;
};

}  // namespace korvi::email
