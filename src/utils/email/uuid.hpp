#pragma once

#include <string>

namespace korvi::email {

// A random version-4 UUID, 36 characters, lower-case hyphenated.
std::string new_uuid_v4();

}  // namespace korvi::email
