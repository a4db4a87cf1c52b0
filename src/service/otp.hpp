#pragma once

#include "utils/uuid.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvi::service {

inline constexpr std::string_view kPurposeRegistration = "registration";
inline constexpr std::string_view kPurposeLogin = "login";
inline constexpr std::string_view kPurposeForgotPassword = "forgot_password";

using SystemTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The UUID's bytes as one big-endian 128-bit number N; the code is N mod 900000 + 100000.
std::string otp_code_from_uuid(const util::UuidBytes& bytes);
// Six digits from a fresh random UUID.
std::string new_otp_code();

// RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits, the form stored in
// otp_expires_at and compared as text by the local check.
std::string rfc3339_utc(SystemTime t);
// now + minutes, in that form. Throws AppError (InternalError) when the result
// leaves the years 0001..9999 (the setting is out of range), never overflows.
std::string otp_expiry_text(SystemTime now, std::int64_t minutes);

// An RFC 3339 instant with any offset, as seconds and nanoseconds since the epoch.
struct Instant {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;
    auto operator<=>(const Instant&) const = default;
};
std::optional<Instant> parse_rfc3339(std::string_view text);
Instant to_instant(SystemTime t);

// Failed checks per issued code (account id, code and expiry). A code is void
// after kMaxFailures wrong guesses, so six digits cannot be walked through.
class OtpFailureCounter {
public:
    static constexpr int kMaxFailures = 5;

    bool is_void(std::string_view account_id, std::string_view code, std::string_view expiry) const;
    // Counts one wrong guess; true when the code has just become void.
    bool record_failure(std::string_view account_id, std::string_view code,
                        std::string_view expiry, SystemTime now);
    std::size_t size() const;

private:
    struct Entry {
        int failures = 0;
        std::optional<Instant> expires;
    };
    static std::string key(std::string_view account_id, std::string_view code,
                           std::string_view expiry);
    void prune(SystemTime now);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

// The counter the account service uses, one per process.
OtpFailureCounter& otp_failures();

}  // namespace korvi::service
