#pragma once

#include <optional>
#include <string>

namespace korvi::email {

// The outcome of one delivered mail; provider is "smtp", "sendgrid",
// "resend" or "console".
struct Delivery {
    bool success = true;
    std::string message;
    std::optional<std::string> message_id;
    std::string provider;
};

}  // namespace korvi::email
