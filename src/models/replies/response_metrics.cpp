/*
 * Writes the measurements of one request as an object: byte counts and rates first, then the
 * timing and security records. serialize owns the braces, and the two helpers add one member each
 * to the object it has opened.
 */
#include "models/replies/response_metrics.hpp"

namespace korvi::models {

void ResponseMetrics::serialize(json::Writer& w) const {
    w.begin_object()
        .field("total_response_bytes", total_response_bytes)
        .field("response_headers_bytes", response_headers_bytes)
        .field("response_body_wire_bytes", response_body_wire_bytes)
        .field("response_body_uncompressed_bytes", response_body_uncompressed_bytes)
        .field("compression_type", compression_type)
        .field("compression_ratio_percent", compression_ratio_percent)
        .field("total_request_bytes", total_request_bytes)
        .field("request_headers_bytes", request_headers_bytes)
        .field("request_body_bytes", request_body_bytes)
        .field("download_speed_kbps", download_speed_kbps);
    // Both helpers return void, so they run as statements of their own, before the object is
    // closed.
    serialize_timing_field(w);
    serialize_security_field(w);
    w.end_object();
}

// Passes the optional on as it is, without testing for a value.
void ResponseMetrics::serialize_timing_field(json::Writer& w) const { w.field("timing", timing); }

void ResponseMetrics::serialize_security_field(json::Writer& w) const { w.field("security", security); }

}  // namespace korvi::models
