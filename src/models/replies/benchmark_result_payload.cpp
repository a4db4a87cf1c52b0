/*
 * Turns the figures of a benchmark run into one JSON object: the plain numbers first, then the
 * status code counts through a helper that shares the same writer.
 */
#include "models/replies/benchmark_result_payload.hpp"

namespace korvi::models {

void BenchmarkResultPayload::serialize(json::Writer& w) const {
    w.begin_object()
        .field("total_requests", total_requests)
        .field("successful_requests", successful_requests)
        .field("failed_requests", failed_requests)
        .field("total_duration_ms", total_duration_ms)
        .field("requests_per_sec", requests_per_sec)
        .field("avg_latency_ms", avg_latency_ms)
        .field("min_latency_ms", min_latency_ms)
        .field("max_latency_ms", max_latency_ms)
        .field("p50_latency_ms", p50_latency_ms)
        .field("p90_latency_ms", p90_latency_ms)
        .field("p99_latency_ms", p99_latency_ms);
    // The helper returns nothing, so the chain has to end above while the object stays open.
    serialize_status_codes_field(w);
    w.end_object();
}

// Writes one member and no braces; the caller must have opened an object.
void BenchmarkResultPayload::serialize_status_codes_field(json::Writer& w) const {
    w.field("status_codes", status_codes);
}

}  // namespace korvi::models
