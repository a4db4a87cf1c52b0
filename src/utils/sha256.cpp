/*
 * Hashes the parts in order as one byte stream and returns 64 lower-case hex digits. No separator
 * is added, so {"ab","c"} and {"a","bc"} give the same digest.
 */
#include "utils/sha256.hpp"

#include "error/app_error.hpp"

#include <openssl/evp.h>

#include <array>

namespace korvi::util {

std::string sha256_hex(std::initializer_list<std::string_view> parts) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    // After a failure ok skips the remaining steps.
    for (std::string_view part : parts) ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
    std::array<unsigned char, 32> digest{};
    ok = ok && EVP_DigestFinal_ex(ctx, digest.data(), nullptr) == 1;
    EVP_MD_CTX_free(ctx);
    // Thrown only after the context has been freed.
    if (!ok) throw AppError::internal("SHA-256 failed.");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (unsigned char b : digest) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0f]);
    }
    return out;
}

}  // namespace korvi::util
