/*
 * Writes the sign-in reply as one object, with the user row under "user".
 */
#include "models/replies/auth_response.hpp"

namespace korvi::models {

void AuthResponse::serialize(json::Writer& w) const {
    w.begin_object().field("user", user).field("token", token).field("message", message).end_object();
}

}  // namespace korvi::models
