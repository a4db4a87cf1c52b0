/*
 * Writes one flat object: write_members adds no braces, so "key_values" lands beside the
 * environment's own members.
 */
#include "models/replies/environment_detail.hpp"

namespace korvi::models {

void EnvironmentDetail::serialize(json::Writer& w) const {
    w.begin_object();
    environment.write_members(w);
    w.field("key_values", key_values).end_object();
}

}  // namespace korvi::models
