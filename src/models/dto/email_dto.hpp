#pragma once

#include "models/decode.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace korvi::models {

// The body of the e-mail route, and the message that the code and invitation
// mails hand to the e-mail sender.
struct SendEmailDto {
    std::string to;
    std::optional<std::string> subject;
    std::optional<std::string> body;
    std::optional<std::string> template_;  // JSON key "template"; names a built-in template
    std::optional<std::string> username;   // put into the template
    std::optional<std::string> otp_code;
    std::optional<bool> is_html;

    static const Record& record();
    static Decoded<SendEmailDto> deserialize(std::string_view body);
};

}  // namespace korvi::models
