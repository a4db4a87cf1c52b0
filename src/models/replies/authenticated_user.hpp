#pragma once

#include "json/writer.hpp"

#include <string>

namespace korvi::models {

// The signed-in user that the authentication middleware attaches to a request.
struct AuthenticatedUser {
    std::string id;
    std::string email;
    std::string first_name;
    std::string token;

    void serialize(json::Writer& w) const;
};

}  // namespace korvi::models
