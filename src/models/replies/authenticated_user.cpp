/*
 * Writes the signed-in user as one flat object; the token is part of it, so the output needs the
 * same care.
 */
#include "models/replies/authenticated_user.hpp"

namespace korvi::models {

void AuthenticatedUser::serialize(json::Writer& w) const {
    w.begin_object()
        .field("id", id)
        .field("email", email)
        .field("first_name", first_name)
        .field("token", token)
        .end_object();
}

}  // namespace korvi::models
