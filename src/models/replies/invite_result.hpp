#pragma once

#include "json/writer.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace korvi::models {

// The reply of the invitation routes; expires_at is Unix seconds.
struct InviteResult {
    bool success = false;
    bool is_registered = false;
    std::string message;
    std::optional<std::string> invite_id;
    std::optional<std::string> invite_code;
    std::optional<std::int64_t> expires_at;

    void serialize(json::Writer& w) const;
};

}  // namespace korvi::models
