#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace korvi::util {

// Lower-case hexadecimal SHA-256 of the parts read one after the other.
// Throws AppError (InternalError) if the digest cannot be computed.
std::string sha256_hex(std::initializer_list<std::string_view> parts);

}  // namespace korvi::util
