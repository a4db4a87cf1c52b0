#include "service/otp.hpp"

#include "error/app_error.hpp"
#include "utils/text.hpp"

#include <atomic>
#include <cstdio>

namespace korvi::service {
namespace {

using namespace std::chrono;

constexpr std::int64_t kFirstSecond = -62135596800;  // 0001-01-01T00:00:00Z
constexpr std::int64_t kLastSecond = 253402300799;   // 9999-12-31T23:59:59Z
// The longest address a mailbox can have (RFC 5321 path limit less the brackets).
constexpr std::size_t kMaxAddressBytes = 254;

// Held inside a function, so it is constructed at first use, whatever the order in which other
// statics start.
std::atomic<std::int64_t>& clock_shift() {
    static std::atomic<std::int64_t> shift{0};
    return shift;
}

// Reads exactly n digits and fails when the text ends early, so callers may pass a position past
// the end. On failure out may hold a partial value. The callers ask for at most four digits, which
// cannot overflow an int.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// Built from whole seconds: a nanosecond time point only covers 1678..2262.
std::string format_utc(std::int64_t total, long ns) {
    // Rounds down for times before 1970, as plain division rounds towards zero. For total -1 the
    // day is -1 and in_day 86399, which gives 1969-12-31T23:59:59.
    std::int64_t day_number = total >= 0 ? total / 86400 : (total - 86399) / 86400;
    std::int64_t in_day = total - day_number * 86400;
    year_month_day ymd{sys_days{days{day_number}}};
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld",
                          static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                          static_cast<unsigned>(ymd.day()), static_cast<long long>(in_day / 3600),
                          static_cast<long long>(in_day / 60 % 60), static_cast<long long>(in_day % 60));
    std::string out(buf, static_cast<std::size_t>(n));
    // Texts of one form still sort by time although the fraction length varies: '+' sorts before
    // '.' and before the digits, so a whole second precedes the same second with a fraction.
    if (ns != 0) {
        std::snprintf(buf, sizeof buf, ".%09ld", ns);
        // The shortest of the three widths that loses nothing: 500000000 gives .500, 1500000 gives
        // .001500 and 1500 gives .000001500. The added 1 is the point.
        std::size_t width = ns % 1000000 == 0 ? 3 : ns % 1000 == 0 ? 6 : 9;
        out.append(buf, width + 1);
    }
    out += "+00:00";
    return out;
}

}  // namespace

std::string otp_code_from_uuid(const util::UuidBytes& bytes) {
    // The remainder is 0 to 899999, so the code is 100000 to 999999 and has six digits without
    // padding. A number of 900001 gives 100001.
    unsigned __int128 n = 0;
    for (std::uint8_t b : bytes) n = (n << 8) | b;
    auto code = static_cast<unsigned>(n % 900000) + 100000;
    return std::to_string(code);
}

std::string new_otp_code() { return otp_code_from_uuid(util::random_uuid_v4()); }

std::string rfc3339_utc(SystemTime t) {
    // floor rather than a cast towards zero, so that the nanoseconds left over are not negative
    // before 1970.
    auto whole = floor<seconds>(t);
    return format_utc(whole.time_since_epoch().count(), static_cast<long>((t - whole).count()));
}

std::string otp_expiry_text(SystemTime now, std::int64_t minutes) {
    auto whole = floor<seconds>(now);
    std::int64_t span = 0, total = 0;
    // Both steps are checked for overflow before the range test, which would mean nothing on a
    // wrapped total. The range also keeps the year at four digits, as format_utc and the text
    // comparison need.
    if (__builtin_mul_overflow(minutes, std::int64_t{60}, &span) ||
        __builtin_add_overflow(whole.time_since_epoch().count(), span, &total) ||
        total < kFirstSecond || total > kLastSecond)
        throw AppError::internal("OTP_EXPIRY_MINUTES is out of range.");
    return format_utc(total, static_cast<long>((now - whole).count()));
}

std::optional<Instant> parse_rfc3339(std::string_view s) {
    int y, mo, d, h, mi, sec;
    // The size test comes before any single character is indexed, since the shortest form takes 19
    // characters up to the seconds.
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
        s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
        return std::nullopt;
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // ok() refuses dates such as 30 February. Second 60 is let through for leap seconds and counts
    // as the first second of the next minute.
    if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    std::size_t pos = 19;
    std::uint32_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        std::size_t start = ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits after the ninth are read but dropped, so the fraction is cut, not rounded,
            // and nanos stays below one second.
            if (pos - start < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[pos] - '0');
            ++pos;
        }
        if (pos == start) return std::nullopt;
        // Scales a short fraction up to nanoseconds: .5 is read as 5 and multiplied by ten eight
        // times, giving 500000000.
        for (std::size_t i = pos - start; i < 9; ++i) nanos *= 10;
    }
    std::int64_t offset = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        // The offset is how far local time is ahead of UTC, so it is subtracted below:
        // 12:00:00+02:00 has offset 7200 and becomes 10:00:00 UTC.
        offset = (s[pos] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    std::int64_t secs = sys_days{ymd}.time_since_epoch().count() * 86400 + h * 3600 + mi * 60 + sec - offset;
    return Instant{secs, nanos};
}

Instant to_instant(SystemTime t) {
    auto whole = floor<seconds>(t);
    return {whole.time_since_epoch().count(), static_cast<std::uint32_t>((t - whole).count())};
}

SystemTime otp_now() {
    return std::chrono::system_clock::now() + nanoseconds(clock_shift().load(std::memory_order_relaxed));
}

// Shifts add up, so moving by one hour twice leaves the clock two hours ahead.
void shift_otp_clock_for_tests(nanoseconds by) { clock_shift().fetch_add(by.count(), std::memory_order_relaxed); }

bool acceptable_code_address(std::string_view email) {
    // The limit applies to the address as given, with the white space around it counted.
    if (email.size() > kMaxAddressBytes || email.find('@') == std::string_view::npos) return false;
    std::string_view inner = util::trim_white_space(email);
    return !util::contains_control(inner) && !util::contains_white_space(inner);
}

std::string OtpFailureCounter::key(std::string_view account_id, std::string_view code,
                                   std::string_view expiry) {
    // The zero bytes keep the parts apart: without them account "ab" with code "c" would share a
    // key with account "a" and code "bc".
    std::string k;
    k.reserve(account_id.size() + code.size() + expiry.size() + 2);
    k.append(account_id).append(1, '\0').append(code).append(1, '\0').append(expiry);
    return k;
}

// Takes no time and prunes nothing, so an entry past its expiry still counts until the next
// record_failure removes it.
bool OtpFailureCounter::is_void(std::string_view account_id, std::string_view code,
                                std::string_view expiry) const {
    std::lock_guard lock(mutex_);
    auto it = failures_.find(key(account_id, code, expiry));
    return it != failures_.end() && it->second >= kMaxFailures;
}

bool OtpFailureCounter::record_failure(std::string_view account_id, std::string_view code,
                                       std::string_view expiry, SystemTime now) {
    std::lock_guard lock(mutex_);
    prune(now);
    auto [it, added] = failures_.try_emplace(key(account_id, code, expiry), 0);
    if (added) {
        // A code is of no use once expired; an expiry that is no instant never
        // expires its code, so its entry is kept a day.
        auto expires = parse_rfc3339(expiry);
        // Queued only when the entry is new, so each entry in failures_ has one in expiries_ and
        // prune can remove both together.
        expiries_.emplace(expires ? *expires : to_instant(now + kUnreadableExpiryKept), it->first);
    }
    // True for the fifth failure alone; a sixth is still counted but returns false, so a caller
    // can act once on the change.
    return ++it->second == kMaxFailures;
}

std::size_t OtpFailureCounter::size() const {
    std::lock_guard lock(mutex_);
    return failures_.size();
}

void OtpFailureCounter::prune(SystemTime now) {
    const Instant current = to_instant(now);
    while (!expiries_.empty() && expiries_.top().first < current) {
        // Erase before pop, because the key is read from the queue's top element. An entry whose
        // instant equals the current one stays.
        failures_.erase(expiries_.top().second);
        expiries_.pop();
    }
}

std::size_t WindowCounter::count(std::string_view key, SystemTime now) {
    std::lock_guard lock(mutex_);
    prune(now);
    // find, not operator[], so that asking about an unknown key does not leave an empty entry
    // behind.
    auto it = events_.find(std::string(key));
    return it == events_.end() ? 0 : it->second.size();
}

bool WindowCounter::record_within(const std::string& key, SystemTime now, std::size_t limit,
                                  std::chrono::nanoseconds gap) {
    // Test and recording share one lock, so two callers at once cannot both take the last place
    // under the limit.
    std::lock_guard lock(mutex_);
    prune(now);
    auto& events = events_[key];
    if (events.size() >= limit || (!events.empty() && now - events.back() < gap)) {
        // operator[] above may just have created the entry. With a limit of 0 it would stay empty
        // and, having no event in order_, would not be pruned.
        if (events.empty()) events_.erase(key);
        return false;
    }
    events.push_back(now);
    order_.emplace_back(now, key);
    return true;
}

void WindowCounter::record(const std::string& key, SystemTime now) {
    std::lock_guard lock(mutex_);
    prune(now);
    events_[key].push_back(now);
    order_.emplace_back(now, key);
}

std::size_t WindowCounter::keys() const {
    std::lock_guard lock(mutex_);
    return events_.size();
}

// Events are recorded in time order, so the oldest ones leave first; a clock
// set back only keeps an event a little longer.
void WindowCounter::prune(SystemTime now) {
    const SystemTime horizon = now - window_;
    // An event exactly one window old is already out. The first entry of a key may clear several
    // of its events at once, so later entries in order_ can find the key gone, hence the test on
    // it.
    while (!order_.empty() && order_.front().first <= horizon) {
        auto it = events_.find(order_.front().second);
        if (it != events_.end()) {
            auto& events = it->second;
            while (!events.empty() && events.front() <= horizon) events.pop_front();
            if (events.empty()) events_.erase(it);
        }
        order_.pop_front();
    }
}

std::string OtpBudgets::pair_key(std::string_view account_id, std::string_view client) {
    std::string k;
    k.reserve(account_id.size() + client.size() + 1);
    k.append(account_id).append(1, '\0').append(client);
    return k;
}

bool OtpBudgets::try_issue(std::string_view account_id, std::string_view client, const config::OtpLimits& limits,
                           SystemTime now) {
    const std::string account(account_id);
    std::lock_guard turn(issue_turn_);
    if (account_issued_.count(account, now) >= limits.codes_per_hour_per_account) return false;
    if (!pair_issued_.record_within(pair_key(account_id, client), now, limits.codes_per_hour,
                                    std::chrono::seconds(limits.resend_seconds)))
        return false;
    account_issued_.record(account, now);
    return true;
}

bool OtpBudgets::checks_allowed(std::string_view account_id, std::string_view client,
                                const config::OtpLimits& limits, SystemTime now) {
    // The pair limit holds back one client, the account limit the sum over all clients. Nothing is
    // recorded here; a wrong code has to be reported through record_failure.
    return pair_failures_.count(pair_key(account_id, client), now) < limits.failures_per_hour &&
           account_failures_.count(account_id, now) < limits.failures_per_day;
}

void OtpBudgets::record_failure(std::string_view account_id, std::string_view client, SystemTime now) {
    pair_failures_.record(pair_key(account_id, client), now);
    account_failures_.record(std::string(account_id), now);
}

OtpFailureCounter& otp_failures() {
    static OtpFailureCounter counter;
    return counter;
}

OtpBudgets& otp_budgets() {
    static OtpBudgets budgets;
    return budgets;
}

}  // namespace korvi::service
