/*
 * Writes the security view as one object, the connection's details first and the map of security
 * headers last. The chain sets the member order.
 */
#include "models/replies/response_security.hpp"

namespace korvi::models {

void ResponseSecurity::serialize(json::Writer& w) const {
    w.begin_object()
        .field("is_https", is_https)
        .field("protocol", protocol)
        .field("host", host)
        .field("port", port)
        .field("hsts_enabled", hsts_enabled)
        .field("security_grade", security_grade)
        .field("security_headers", security_headers)
        .end_object();
}

}  // namespace korvi::models
