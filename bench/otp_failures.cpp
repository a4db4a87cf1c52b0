// The cost of one wrong code guess (the failure counter and the budgets) with
// 1,000 to 1,000,000 codes already counted, in one run: the work per guess
// must not grow with the table.
//
// Each guess is a wrong code for a fresh code of one of 5,000 accounts, checked
// against both budgets (set high enough that none is reached) and counted.
// steady: every counted code stays live (the table grows by the guesses).
// churn:  codes expire all the time, about one per guess, as under a long
//         guessing run; each guess also forgets what has expired.
// scan:   the reference, the counter as it was before: one map, every guess
//         above 4,096 entries looks at all of them for expired ones (the
//         failure counter alone, without the budgets).

#include "config/app_config.hpp"
#include "service/otp.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using namespace korvi::service;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int kGuesses = 100'000;

double per_guess_ns(std::size_t counted, bool churn) {
    OtpFailureCounter counter;
    OtpBudgets budgets;
    korvi::config::OtpLimits limits;
    limits.failures_per_hour = limits.failures_per_day = 1'000'000'000;
    const SystemTime start = std::chrono::system_clock::now();
    // Codes expiring over the next ten minutes, in no particular order.
    const auto spread = std::chrono::duration_cast<nanoseconds>(minutes(10));
    for (std::size_t i = 0; i < counted; ++i) {
        auto at = start + nanoseconds((i * 7919) % counted * (spread.count() / static_cast<long long>(counted)));
        std::string id = "acct-" + std::to_string(i);
        counter.record_failure(id, "111111", rfc3339_utc(at + seconds(1)), start);
        budgets.record_failure(id, "10.0.0.1", start);
    }
    std::vector<std::string> expiries;
    expiries.reserve(kGuesses);
    for (int i = 0; i < kGuesses; ++i) expiries.push_back(rfc3339_utc(start + minutes(20) + nanoseconds(i)));
    // With churn the clock walks through the spread: one counted code expires per guess.
    const long long step = churn ? spread.count() / static_cast<long long>(counted) : 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kGuesses; ++i) {
        const SystemTime now = start + nanoseconds(step * i);
        const std::string id = "guess-" + std::to_string(i % 5000);
        if (counter.is_void(id, "222222", expiries[i]) || !budgets.checks_allowed(id, "10.0.0.9", limits, now)) continue;
        budgets.record_failure(id, "10.0.0.9", now);
        counter.record_failure(id, "222222", expiries[i], now);
    }
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    return std::chrono::duration<double, std::nano>(elapsed).count() / kGuesses;
}

// The earlier counter, for the reference row.
struct ScanningCounter {
    struct Entry {
        int failures = 0;
        std::optional<Instant> expires;
    };
    std::unordered_map<std::string, Entry> entries;
    void record_failure(const std::string& key, const std::string& expiry, SystemTime now) {
        if (entries.size() > 4096) {
            Instant current = to_instant(now);
            std::erase_if(entries, [&](const auto& item) { return item.second.expires && *item.second.expires < current; });
        }
        auto [it, added] = entries.try_emplace(key);
        if (added) it->second.expires = parse_rfc3339(expiry);
        ++it->second.failures;
    }
};

double scan_per_guess_ns(std::size_t counted) {
    ScanningCounter counter;
    const SystemTime start = std::chrono::system_clock::now();
    const std::string live = rfc3339_utc(start + minutes(10));
    // Filled directly: through record_failure the filling alone would scan.
    for (std::size_t i = 0; i < counted; ++i)
        counter.entries.try_emplace("acct-" + std::to_string(i), ScanningCounter::Entry{1, parse_rfc3339(live)});
    const int guesses = 200;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < guesses; ++i) counter.record_failure("guess-" + std::to_string(i), live, start);
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    return std::chrono::duration<double, std::nano>(elapsed).count() / guesses;
}

}  // namespace

int main() {
    std::printf("%-10s %14s %14s %14s\n", "counted", "steady ns", "churn ns", "scan ns");
    for (std::size_t counted : {std::size_t{1'000}, std::size_t{100'000}, std::size_t{1'000'000}}) {
        double steady = per_guess_ns(counted, false);
        double churn = per_guess_ns(counted, true);
        double scan = scan_per_guess_ns(counted);
        std::printf("%-10zu %14.0f %14.0f %14.0f\n", counted, steady, churn, scan);
    }
}
