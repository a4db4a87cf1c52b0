/*
 * Records the connection and security headers of one request and writes them as JSON.
 */
#pragma once

#include "json/writer.hpp"

#include <cstdint>
#include <string>
#include <unordered_map>

namespace korvi::models {

// The security view of one executed request.
struct ResponseSecurity {
    bool is_https = false;
    std::string protocol;
    std::string host;
    std::uint16_t port = 0;
    bool hsts_enabled = false;
    std::string security_grade;
    // Unordered, so code must not rely on the sequence of the entries.
    std::unordered_map<std::string, std::string> security_headers;

    void serialize(json::Writer& w) const;
};

}  // namespace korvi::models
