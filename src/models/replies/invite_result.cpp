/*
 * Writes the outcome of an invitation as one object. The id, code and expiry may be empty in the
 * struct, yet their members are not skipped here.
 */
#include "models/replies/invite_result.hpp"

namespace korvi::models {

void InviteResult::serialize(json::Writer& w) const {
    w.begin_object()
        .field("success", success)
        .field("is_registered", is_registered)
        .field("message", message)
        .field("invite_id", invite_id)
        .field("invite_code", invite_code)
        .field("expires_at", expires_at)
        .end_object();
}

}  // namespace korvi::models
