/*
 * Draws version-4 UUIDs from OpenSSL and writes them as text; both id builders take fresh bytes
 * per call, so a failing random source throws through them too.
 */
#include "utils/uuid.hpp"

#include "error/app_error.hpp"

#include <openssl/rand.h>

namespace korvi::util {

UuidBytes random_uuid_v4() {
    UuidBytes b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
        throw AppError::internal("The system random source failed.");
    // The high nibble becomes 4: 0xff turns into 0x4f.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    // The top two bits become 10, so 0xff turns into 0xbf.
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    return b;
}

std::string format_uuid(const UuidBytes& bytes, bool hyphens) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out.push_back('-');
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0x0f]);
    }
    return out;
}

std::string new_uuid_v4() { return format_uuid(random_uuid_v4()); }

std::string new_prefixed_id(std::string_view prefix) { return std::string(prefix) + format_uuid(random_uuid_v4(), false); }

}  // namespace korvi::util
