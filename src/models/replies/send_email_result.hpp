#pragma once

#include "json/writer.hpp"

#include <optional>
#include <string>

namespace korvi::models {

// The outcome of one delivered mail; provider is "smtp", "sendgrid",
// "resend" or "console".
struct SendEmailResult {
    bool success = true;
    std::string message;
    std::optional<std::string> message_id;
    std::string provider;

    void serialize(json::Writer& w) const;
};

}  // namespace korvi::models
