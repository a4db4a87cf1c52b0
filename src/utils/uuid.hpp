#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvi::util {

using UuidBytes = std::array<std::uint8_t, 16>;

// 16 bytes from the system random source (RAND_bytes) with the version-4 and
// RFC 4122 variant bits set. Throws AppError (InternalError) if the source fails.
UuidBytes random_uuid_v4();
// Lower-case hexadecimal, 8-4-4-4-12 with hyphens or 32 digits without.
std::string format_uuid(const UuidBytes& bytes, bool hyphens = true);
// A new random UUID as 36-character hyphenated text.
std::string new_uuid_v4();
// "<prefix>" followed by the 32 hex digits of a new UUID.
std::string new_prefixed_id(std::string_view prefix);

}  // namespace korvi::util
