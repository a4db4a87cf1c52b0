/*
 * Turns passwords into salted, peppered SHA-256 texts and checks candidates against stored values.
 * The overloads without a pepper argument fetch it through configured_pepper only when a digest is
 * needed, then hand over to those that take one. Hashing and checking both trim white space and
 * must feed salt, pepper and password to the digest in the same order, or no stored hash would
 * match again.
 */
#include "service/password_hash.hpp"

#include "config/app_config.hpp"
#include "config/env.hpp"
#include "error/app_error.hpp"
#include "utils/sha256.hpp"
#include "utils/text.hpp"
#include "utils/uuid.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>

namespace korvi::service {
namespace {

// True for an empty text, so callers have to settle the length themselves.
bool is_lower_hex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Looks at the prefix only; is_password_hash tests the complete form.
bool is_tagged(std::string_view value) { return value.starts_with(kPasswordHashTag); }

void require_pepper(std::string_view pepper) {
    if (!is_valid_pepper(pepper))
        throw AppError::internal(
            "Password pepper is missing or malformed: set KORVI_PASSWORD_PEPPER to a colon, "
            "ten characters of a-z and _, and a colon.");
}

}  // namespace


bool is_valid_pepper(std::string_view pepper) {
    // The size is tested first, so front() and back() are not called on an empty text. Twelve is
    // ten characters and two colons.
    if (pepper.size() != 12 || pepper.front() != ':' || pepper.back() != ':') return false;
    for (char c : pepper.substr(1, 10))
        if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
    return true;
}

bool is_password_hash(std::string_view value) {
    // The length test comes first because the fixed positions below rely on it: 32 salt digits, a
    // '$' at index 32, then the digest.
    if (value.size() != kPasswordHashLength || !is_tagged(value)) return false;
    std::string_view rest = value.substr(kPasswordHashTag.size());
    return is_lower_hex(rest.substr(0, 32)) && rest[32] == '$' && is_lower_hex(rest.substr(33));
}

std::string hash_password(std::string_view password, std::string_view pepper) {
    std::string_view trimmed = util::trim_white_space(password);
    if (trimmed.empty()) return {};
    // A value already in hash form comes back unchanged, so hashing a stored value again does not
    // wrap it twice.
    if (is_password_hash(trimmed)) return std::string(trimmed);
    require_pepper(pepper);
    std::string salt = util::format_uuid(util::random_uuid_v4(), false);
    std::string out;
    out.reserve(kPasswordHashLength);
    // The salt enters the digest as the same text that is stored, so verify_password can use the
    // piece it cuts out without decoding it.
    out.append(kPasswordHashTag).append(salt).append("$").append(util::sha256_hex({salt, pepper, trimmed}));
    return out;
}

bool verify_password(std::string_view stored, std::string_view candidate, std::string_view pepper) {
    stored = util::trim_white_space(stored);
    candidate = util::trim_white_space(candidate);
    // An empty password is stored as an empty text, so here empty matches empty, and no pepper is
    // needed.
    if (stored.empty() && candidate.empty()) return true;
    if (is_tagged(stored)) {
        // Pieces split at '$': "", "korvi", "sha256", salt, digest[, ignored...]
        std::array<std::string_view, 5> pieces;
        std::size_t count = 0, pos = 0;
        while (count < pieces.size()) {
            std::size_t next = stored.find('$', pos);
            pieces[count++] = stored.substr(pos, next == std::string_view::npos ? next : next - pos);
            if (next == std::string_view::npos) break;
            pos = next + 1;
        }
        // Fewer than four '$' leave fewer than five pieces, and the value is then compared as text
        // below. With five, pieces[3] is the salt and pieces[4] the digest.
        if (count == pieces.size()) {
            require_pepper(pepper);
            return constant_time_equals(util::sha256_hex({pieces[3], pepper, candidate}), pieces[4]);
        }
    }
    return constant_time_equals(stored, candidate);
}

std::string hash_password(std::string_view password) {
    std::string_view trimmed = util::trim_white_space(password);
    // The same early results as in the other overload, repeated here so that they work with no
    // pepper configured.
    if (trimmed.empty() || is_password_hash(trimmed)) return std::string(trimmed);
    return hash_password(trimmed, configured_pepper());
}

bool verify_password(std::string_view stored, std::string_view candidate) {
    // The pepper is read only when a digest has to be computed.
    std::string_view s = util::trim_white_space(stored);
    // Four '$' are what gives five pieces in the other overload. The two tests must agree: if a
    // digest were computed there after this branch, the empty pepper would make require_pepper
    // throw.
    if (!is_tagged(s) || std::count(s.begin(), s.end(), '$') < 4)
        return verify_password(stored, candidate, {});
    return verify_password(stored, candidate, configured_pepper());
}

bool meets_password_length_rule(std::string_view password) {
    return password.size() >= 6 && !util::trim_white_space(password).empty();
}

bool constant_time_equals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // CRYPTO_memcmp takes time that depends on the length, not on where the bytes differ. Two
    // empty texts are equal without calling it.
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace korvi::service

std::string korvi::service::configured_pepper() {
    // Read like every other setting: .env files applied again, then the environment.
    config::load_env_file();
    // An unset variable becomes an empty text, which require_pepper refuses, so a caller gets
    // either a well-formed pepper or an exception.
    std::string pepper = config::env_text(kPepperSetting.data()).value_or("");
    require_pepper(pepper);
    return pepper;
}
