#pragma once

#include "json/writer.hpp"
#include "models/rows/user_row.hpp"

#include <string>

namespace korvi::models {

// The reply of sign-in and registration. The issued session token travels
// here, never in the user row.
struct AuthResponse {
    UserRow user;
    std::string token;
    std::string message;

    void serialize(json::Writer& w) const;
};

}  // namespace korvi::models
