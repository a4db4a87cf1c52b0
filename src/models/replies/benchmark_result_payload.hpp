#pragma once

#include "json/writer.hpp"

#include <cstdint>
#include <unordered_map>

namespace korvi::models {

// The reply of a benchmark run.
struct BenchmarkResultPayload {
    std::uint64_t total_requests = 0;
    std::uint64_t successful_requests = 0;
    std::uint64_t failed_requests = 0;
    std::uint64_t total_duration_ms = 0;
    double requests_per_sec = 0;  // null when not finite
    double avg_latency_ms = 0;    // null when not finite
    std::uint64_t min_latency_ms = 0;
    std::uint64_t max_latency_ms = 0;
    std::uint64_t p50_latency_ms = 0;
    std::uint64_t p90_latency_ms = 0;
    std::uint64_t p99_latency_ms = 0;
    std::unordered_map<std::uint16_t, std::uint64_t> status_codes;  // status code to count

    void serialize(json::Writer& w) const;
    void serialize_status_codes_field(json::Writer& w) const;
};

}  // namespace korvi::models
