#pragma once

#include "models/decode.hpp"
#include "utils/email/mail_request.hpp"

#include <string_view>

namespace korvi::models {

// The body of the e-mail route: the mail request as the sender takes it (JSON
// key "template" for template_).
struct SendEmailDto : email::MailRequest {
    static const Record& record();
    static Decoded<SendEmailDto> deserialize(std::string_view body);
};

}  // namespace korvi::models
