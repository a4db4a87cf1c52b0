/*
 * Joins the fixed prefix and a fresh version 4 UUID into one token.
 */
#include "service/session_token.hpp"

#include "utils/uuid.hpp"

namespace korvi::service {

std::string new_session_token() {
    std::string token(kSessionTokenPrefix);
    token += util::new_uuid_v4();
    return token;
}

}  // namespace korvi::service
