#pragma once

#include "config/app_config.hpp"
#include "utils/uuid.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <deque>
#include <functional>
#include <queue>
#include <unordered_map>
#include <utility>
#include <vector>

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

// The clock of everything about codes: expiry, the failure counters and the
// budgets. The system clock, moved by the test seam below.
SystemTime otp_now();
// Tests only: moves otp_now() forward (or back) by `by` from now on.
void shift_otp_clock_for_tests(std::chrono::nanoseconds by);

// Whether a send-otp address may reach a store: at most 254 bytes, an '@',
// and, inside the white space around it, no control character or white space.
bool acceptable_code_address(std::string_view email);

// Failed checks per issued code (account id, code and expiry). A code is void
// after kMaxFailures wrong guesses, so six digits cannot be walked through.
// Entries are forgotten in the order their codes expire, so that a check
// costs the same however many codes are counted.
class OtpFailureCounter {
public:
    static constexpr int kMaxFailures = 5;
    // How long an entry whose expiry text is no instant is kept.
    static constexpr std::chrono::hours kUnreadableExpiryKept{24};

    bool is_void(std::string_view account_id, std::string_view code, std::string_view expiry) const;
    // Counts one wrong guess; true when the code has just become void.
    bool record_failure(std::string_view account_id, std::string_view code,
                        std::string_view expiry, SystemTime now);
    std::size_t size() const;

private:
    using Expiry = std::pair<Instant, std::string>;  // the instant the entry goes, and its key
    static std::string key(std::string_view account_id, std::string_view code,
                           std::string_view expiry);
    void prune(SystemTime now);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, int> failures_;
    std::priority_queue<Expiry, std::vector<Expiry>, std::greater<>> expiries_;  // soonest on top
};

// Events per key within a sliding window of fixed length, forgotten in the
// order they leave it: work per call does not grow with the number of keys.
class WindowCounter {
public:
    explicit WindowCounter(std::chrono::seconds window) : window_(window) {}

    // Events of `key` within the window that ends at `now`.
    std::size_t count(std::string_view key, SystemTime now);
    // Records an event of `key` at `now` unless `key` already has `limit`
    // events in the window or one less than `gap` ago; true when recorded.
    bool record_within(const std::string& key, SystemTime now, std::size_t limit, std::chrono::nanoseconds gap);
    void record(const std::string& key, SystemTime now);
    std::size_t keys() const;

private:
    void prune(SystemTime now);

    const std::chrono::seconds window_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::deque<SystemTime>> events_;
    std::deque<std::pair<SystemTime, std::string>> order_;  // every event, oldest first
};

// The budgets of codes, per account (its id) and per account and client
// address (config::OtpLimits). In process: enough for one instance.
class OtpBudgets {
public:
    // Whether the account may have a new code now for this client: within
    // the pair's gap and hourly budget and the account's hourly ceiling.
    // Counts it against both when it may.
    bool try_issue(std::string_view account_id, std::string_view client, const config::OtpLimits& limits,
                   SystemTime now);
    // Whether a code check of the account from this client may be made at all.
    bool checks_allowed(std::string_view account_id, std::string_view client, const config::OtpLimits& limits,
                        SystemTime now);
    // Counts one wrong code against the pair and the account.
    void record_failure(std::string_view account_id, std::string_view client, SystemTime now);

private:
    static std::string pair_key(std::string_view account_id, std::string_view client);

    std::mutex issue_turn_;  // both issue budgets are tested before either counts
    WindowCounter pair_issued_{std::chrono::hours(1)};
    WindowCounter account_issued_{std::chrono::hours(1)};
    WindowCounter pair_failures_{std::chrono::hours(1)};
    WindowCounter account_failures_{std::chrono::hours(24)};
};

// The counters the account services use, one per process.
OtpFailureCounter& otp_failures();
OtpBudgets& otp_budgets();

}  // namespace korvi::service
