#pragma once

#include "json/writer.hpp"

#include <optional>
#include <string>

namespace korvi::models {

// The reply of a one-time-code request. "demo_otp" is null except in OTP dev
// mode, a developer's own machine without a mail relay, where it is the code.
struct OtpSendResponse {
    bool success = false;
    std::string message;
    std::optional<std::string> demo_otp;

    void serialize(json::Writer& w) const;
};

}  // namespace korvi::models
