/*
 * Gathers the measurements of one request, with timing and security as records of their own that
 * may be absent.
 */
#pragma once

#include "json/writer.hpp"
#include "models/replies/response_security.hpp"
#include "models/replies/response_timing.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace korvi::models {

// Byte counts, rates, timing and security of one executed request.
struct ResponseMetrics {
    std::uint64_t total_response_bytes = 0;
    std::uint64_t response_headers_bytes = 0;
    // Kept apart from the uncompressed count below, since a compressed body has two sizes.
    std::uint64_t response_body_wire_bytes = 0;
    std::uint64_t response_body_uncompressed_bytes = 0;
    std::optional<std::string> compression_type;
    // Empty is a different state from a ratio of 0.
    std::optional<double> compression_ratio_percent;
    std::uint64_t total_request_bytes = 0;
    std::uint64_t request_headers_bytes = 0;
    std::uint64_t request_body_bytes = 0;
    // Optional, so a missing speed need not be given as 0.
    std::optional<double> download_speed_kbps;
    std::optional<ResponseTiming> timing;
    std::optional<ResponseSecurity> security;

    void serialize(json::Writer& w) const;
    // Expects the object opened by serialize and leaves it open.
    void serialize_timing_field(json::Writer& w) const;
    void serialize_security_field(json::Writer& w) const;
};

}  // namespace korvi::models
