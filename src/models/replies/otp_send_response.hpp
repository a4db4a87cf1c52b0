#pragma once

#include "json/writer.hpp"

#include <string>

namespace korvi::models {

// The reply of a one-time-code request. "demo_otp" is written as null: a code
// never appears in a reply.
struct OtpSendResponse {
    bool success = false;
    std::string message;

    void serialize(json::Writer& w) const;
};

}  // namespace korvi::models
