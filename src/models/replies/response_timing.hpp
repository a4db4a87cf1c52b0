#pragma once

#include "json/writer.hpp"

#include <cstdint>

namespace korvi::models {

// Phases of one executed request, in milliseconds.
struct ResponseTiming {
    std::uint64_t dns_lookup_ms = 0;
    std::uint64_t tcp_connect_ms = 0;
    std::uint64_t tls_handshake_ms = 0;
    std::uint64_t ttfb_ms = 0;  // time to the first byte
    std::uint64_t download_ms = 0;
    std::uint64_t total_ms = 0;

    void serialize(json::Writer& w) const;
};

}  // namespace korvi::models
