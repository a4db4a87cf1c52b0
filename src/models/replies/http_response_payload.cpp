/*
 * Writes the result of an outgoing request as one object. The metrics go through a helper in
 * mid-object, so status and sizes come before them, headers and body after.
 */
#include "models/replies/http_response_payload.hpp"

namespace korvi::models {

void HttpResponsePayload::serialize(json::Writer& w) const {
    w.begin_object()
        .field("status", status)
        .field("status_text", status_text)
        .field("time_ms", time_ms)
        .field("size_kb", size_kb)
        .field("raw_size_kb", raw_size_kb)
        .field("content_encoding", content_encoding);
    serialize_metrics_field(w);
    w.field("headers", headers)
        .field("body", body)
        .field("is_json", is_json)
        .field("body_base64", body_base64)
        .end_object();
}

// Called whether or not metrics holds a value.
void HttpResponsePayload::serialize_metrics_field(json::Writer& w) const { w.field("metrics", metrics); }

}  // namespace korvi::models
