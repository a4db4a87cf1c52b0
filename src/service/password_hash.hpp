#pragma once

#include <string>
#include <string_view>

namespace korvi::service {

// Stored form: "$korvi$sha256$" + 32 hex salt + "$" + 64 hex SHA-256(salt ‖ pepper ‖ password).
// Other editions read the same column, so the form must not change.
inline constexpr std::string_view kPasswordHashTag = "$korvi$sha256$";
inline constexpr std::size_t kPasswordHashLength = 111;
inline constexpr std::string_view kPepperSetting = "KORVI_PASSWORD_PEPPER";

// The pepper of this deployment from the settings. Throws AppError (InternalError)
// when it is unset or not of the form ":" + ten of [a-z_] + ":".
std::string configured_pepper();
bool is_valid_pepper(std::string_view pepper);

// Tag, 32 lower-case hex digits, "$", 64 lower-case hex digits, nothing more.
bool is_password_hash(std::string_view value);

// Empty (after trimming) stays empty, a well-formed hash is kept, anything else
// is hashed with a new salt. A text that merely begins with the tag is hashed.
std::string hash_password(std::string_view password, std::string_view pepper);
// Tagged values are checked against their digest, other values as plain text.
bool verify_password(std::string_view stored, std::string_view candidate,
                     std::string_view pepper);

// The same two with the configured pepper; they throw when it is missing.
std::string hash_password(std::string_view password);
bool verify_password(std::string_view stored, std::string_view candidate);

// Length rule of registration and reset: at least 6 bytes, and not blanks only
// (blanks hash to the empty value, which means "no password").
bool meets_password_length_rule(std::string_view password);

// Equal texts, in time that depends on the length only.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace korvi::service
