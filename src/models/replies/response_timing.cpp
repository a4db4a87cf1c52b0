/*
 * Writes the request phases as one flat object. The values go out as stored: total_ms is a field
 * of its own and is not summed here.
 */
#include "models/replies/response_timing.hpp"

namespace korvi::models {

void ResponseTiming::serialize(json::Writer& w) const {
    w.begin_object()
        .field("dns_lookup_ms", dns_lookup_ms)
        .field("tcp_connect_ms", tcp_connect_ms)
        .field("tls_handshake_ms", tls_handshake_ms)
        .field("ttfb_ms", ttfb_ms)
        .field("download_ms", download_ms)
        .field("total_ms", total_ms)
        .end_object();
}

}  // namespace korvi::models
