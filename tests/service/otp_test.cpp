/*
 * Tests one-time codes and what surrounds them: deriving a code from UUID bytes, session tokens,
 * expiry texts, the counters that limit guesses and requests, and the TCP reachability check. The
 * counters take the current time as an argument, so the tests move through minutes and hours
 * without sleeping. Expiry texts made by rfc3339_utc are what OtpFailureCounter receives, together
 * with account and code, to tell one issued code from another.
 */
#include "service/otp.hpp"
#include "service/otp_reachability.hpp"
#include "service/session_token.hpp"

#include "error/app_error.hpp"
#include "support/run_async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <regex>
#include <set>

namespace korvi::service {
namespace {

using namespace std::chrono;

// Writes n into 16 bytes, most significant first: the lowest byte goes to index 15, then n shifts
// right by 8. 900000 ends in 0d bb a0.
util::UuidBytes number(unsigned __int128 n) {
    util::UuidBytes b{};
    for (int i = 15; i >= 0; --i, n >>= 8) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n);
    return b;
}

// The code is 100000 + n % 900000, so it always has six digits: 899999 gives 999999 and 900000
// wraps to 100000.
TEST(OtpCode, IsTheBigEndianNumberModuloRange) {
    EXPECT_EQ(otp_code_from_uuid(number(0)), "100000");
    EXPECT_EQ(otp_code_from_uuid(number(899999)), "999999");
    EXPECT_EQ(otp_code_from_uuid(number(900000)), "100000");
    util::UuidBytes all{};
    all.fill(0xff);  // 2^128 - 1 = 900000 * q + 311455 (little-endian reading would differ)
    // The remainder 511455 plus the base 100000.
    EXPECT_EQ(otp_code_from_uuid(all), "611455");
    // This case fixes the byte order: with only the last byte set the number is 1, whereas read
    // from the other end it would be 2^120.
    util::UuidBytes low{};
    low[15] = 1;
    EXPECT_EQ(otp_code_from_uuid(low), "100001");
}

TEST(OtpCode, FreshCodesHaveSixDigitsAndVary) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string code = new_otp_code();
        ASSERT_EQ(code.size(), 6u);
        ASSERT_TRUE(std::regex_match(code, std::regex("[1-9][0-9]{5}")));
        seen.insert(code);
    }
    // Leaves room for chance repeats, since 200 draws from 900000 values may collide.
    EXPECT_GT(seen.size(), 190u);
}

TEST(SessionToken, FormAndUuidBits) {
    static const std::regex form("wcbph_ije_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string token = new_session_token();
        // Ten characters of prefix plus the 36 of a dashed UUID.
        ASSERT_EQ(token.size(), 46u);
        // The pattern pins the UUID version digit to 4 and the variant digit to 8, 9, a or b.
        ASSERT_TRUE(std::regex_match(token, form)) << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 100u);
    // With false the UUID is written without dashes, and leading zeros are kept.
    EXPECT_EQ(util::format_uuid(number(0x0123456789abcdefULL), false), "00000000000000000123456789abcdef");
}

SystemTime at(sys_days day, nanoseconds since_midnight) { return SystemTime{day.time_since_epoch()} + since_midnight; }

// The fraction is left out when zero, otherwise written with 3, 6 or 9 digits, whichever is the
// shortest that loses nothing.
TEST(OtpExpiry, Rfc3339FormWithFractionWidthAndOffset) {
    sys_days day = 2026y / December / 20;
    auto base = hours(2) + minutes(27) + seconds(19);
    EXPECT_EQ(rfc3339_utc(at(day, base)), "2026-12-20T02:27:19+00:00");
    EXPECT_EQ(rfc3339_utc(at(day, base + milliseconds(120))), "2026-12-20T02:27:19.120+00:00");
    EXPECT_EQ(rfc3339_utc(at(day, base + microseconds(123456))), "2026-12-20T02:27:19.123456+00:00");
    EXPECT_EQ(rfc3339_utc(at(day, base + nanoseconds(123456700))), "2026-12-20T02:27:19.123456700+00:00");
    EXPECT_EQ(otp_expiry_text(at(day, base), 10), "2026-12-20T02:37:19+00:00");
    EXPECT_EQ(otp_expiry_text(at(day, base), 0), "2026-12-20T02:27:19+00:00");
    EXPECT_EQ(otp_expiry_text(at(day, base), -30), "2026-12-20T01:57:19+00:00");
    // Beyond the nanosecond clock's range (2262) but within four-digit years.
    EXPECT_EQ(otp_expiry_text(at(day, base), 60LL * 24 * 365 * 1000), "3026-04-22T02:27:19+00:00");
}

TEST(OtpExpiry, HugeSettingIsAnErrorNotAnOverflow) {
    SystemTime now = at(2026y / December / 20, hours(1));
    // The first two values cannot be added without overflow. The last two fit in 64 bits but lead
    // to years after 9999 and before 0, which the text form cannot hold.
    for (std::int64_t minutes : {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
                                 std::int64_t{60LL * 24 * 366 * 8000}, std::int64_t{-60LL * 24 * 366 * 2100}}) {
        SCOPED_TRACE(minutes);
        try {
            otp_expiry_text(now, minutes);
            // Reached only when no exception was thrown.
            FAIL() << "no error";
        } catch (const AppError& e) {
            EXPECT_EQ(e.kind(), AppError::Kind::InternalError);
            EXPECT_EQ(e.message(), "OTP_EXPIRY_MINUTES is out of range.");
        }
    }
}

TEST(OtpExpiry, ParsesAnyOffsetAndRoundTrips) {
    SystemTime t = at(2026y / December / 20, hours(2) + minutes(27) + seconds(19) + nanoseconds(123456700));
    EXPECT_EQ(parse_rfc3339(rfc3339_utc(t)), to_instant(t));
    auto utc = parse_rfc3339("2026-12-20T02:27:19Z");
    ASSERT_TRUE(utc);
    // The offset is subtracted to get UTC: 04:27:19 minus 2 hours, and below 23:57:19 plus 2 hours
    // 30 on the day before, both give 02:27:19.
    EXPECT_EQ(parse_rfc3339("2026-12-20T04:27:19+02:00"), utc);
    EXPECT_EQ(parse_rfc3339("2026-12-19T23:57:19-02:30"), utc);
    // Fraction digits count from the left, so .5 is half a second and not 5 nanoseconds.
    EXPECT_EQ(parse_rfc3339("2026-12-20T02:27:19.5Z")->nanos, 500000000u);
    // Refused are a missing offset, a day the month lacks, hour 24, an offset without a colon and
    // trailing characters.
    for (std::string_view bad : {"", "tomorrow", "2026-12-20", "2026-12-20T02:27:19", "2026-02-30T00:00:00Z",
                                 "2026-12-20T24:00:00Z", "2026-12-20T02:27:19+0200", "2026-12-20T02:27:19Z "}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_rfc3339(bad));
    }
}

TEST(OtpFailures, CodeIsVoidAfterFiveWrongGuessesOfThatCodeOnly) {
    OtpFailureCounter counter;
    SystemTime now = system_clock::now();
    std::string expiry = rfc3339_utc(now + minutes(10));
    for (int i = 1; i <= 4; ++i) {
        EXPECT_FALSE(counter.record_failure("u1", "123456", expiry, now));
        EXPECT_FALSE(counter.is_void("u1", "123456", expiry));
    }
    // record_failure returns true only on the call that voids the code, here the fifth; is_void
    // keeps answering true afterwards.
    EXPECT_TRUE(counter.record_failure("u1", "123456", expiry, now));
    EXPECT_TRUE(counter.is_void("u1", "123456", expiry));
    EXPECT_FALSE(counter.record_failure("u1", "123456", expiry, now));  // reported once
    // A newly issued code (other code or expiry) and other accounts start afresh.
    EXPECT_FALSE(counter.is_void("u1", "654321", expiry));
    // The same digits with another expiry count as a new code, so a repeated random code does not
    // inherit old failures.
    EXPECT_FALSE(counter.is_void("u1", "123456", rfc3339_utc(now + minutes(11))));
    EXPECT_FALSE(counter.is_void("u2", "123456", expiry));
}

TEST(OtpFailures, ExpiredEntriesArePrunedWhenTheTableGrows) {
    OtpFailureCounter counter;
    SystemTime now = system_clock::now();
    std::string past = rfc3339_utc(now - minutes(1)), future = rfc3339_utc(now + minutes(10));
    for (int i = 0; i < 5000; ++i) counter.record_failure("old" + std::to_string(i), "111111", past, now);
    counter.record_failure("live", "222222", future, now);
    // A loose bound: expired entries must not pile up, but the exact moment of pruning is left
    // open.
    EXPECT_LT(counter.size(), 1000u);
    for (int i = 0; i < 4; ++i) counter.record_failure("live", "222222", future, now);
    // One failure before and four after make five, so pruning did not reset the live entry.
    EXPECT_TRUE(counter.is_void("live", "222222", future));
}

// Entries go in the order their codes expire, whatever order they came in.
TEST(OtpFailures, EntriesLeaveInExpiryOrder) {
    OtpFailureCounter counter;
    const SystemTime now = system_clock::now();
    for (int i = 0; i < 3000; ++i) {
        // (i * 7) % 3 cycles through 0, 1 and 2, so each expiry gets 1000 entries.
        std::string expiry = rfc3339_utc(now + minutes(1 + (i * 7) % 3));  // 1, 2 or 3 minutes, interleaved
        counter.record_failure("u" + std::to_string(i), "111111", expiry, now);
    }
    ASSERT_EQ(counter.size(), 3000u);
    const std::string late = rfc3339_utc(now + minutes(10));
    // The time passed in drives the pruning: at 90 seconds the 1000 one-minute codes go, leaving
    // 2000 plus "live".
    counter.record_failure("live", "222222", late, now + seconds(90));
    EXPECT_EQ(counter.size(), 2001u);  // the 1-minute codes are gone
    counter.record_failure("live", "222222", late, now + seconds(150));
    EXPECT_EQ(counter.size(), 1001u);
    // At 200 seconds the three-minute codes are gone too. These three failures bring "live" to
    // five, which voids it.
    for (int i = 0; i < 3; ++i) counter.record_failure("live", "222222", late, now + seconds(200));
    EXPECT_EQ(counter.size(), 1u);
    EXPECT_TRUE(counter.is_void("live", "222222", late));
}

// Events count within their window and are forgotten, key and all, once out of it.
TEST(OtpWindows, CountWithinTheWindowAndForgetAfter) {
    WindowCounter window(std::chrono::hours(1));
    const SystemTime t0 = system_clock::now();
    // The arguments after the time are the limit and the minimum gap. An event is recorded only
    // when both allow it, and a gap of exactly 30 seconds is enough.
    EXPECT_TRUE(window.record_within("a", t0, 2, seconds(30)));
    EXPECT_FALSE(window.record_within("a", t0 + seconds(29), 2, seconds(30)));  // the gap
    EXPECT_TRUE(window.record_within("a", t0 + seconds(30), 2, seconds(30)));
    EXPECT_FALSE(window.record_within("a", t0 + minutes(30), 2, seconds(30)));  // the limit
    // A limit of zero refuses even the first event and leaves no key behind, as the count of 5001
    // keys below shows.
    EXPECT_FALSE(window.record_within("zero", t0, 0, seconds(0)));
    for (int i = 0; i < 5000; ++i) window.record("k" + std::to_string(i), t0 + minutes(10));
    // The two refused attempts were not recorded, so only the events at 0 and 30 seconds count.
    EXPECT_EQ(window.count("a", t0 + minutes(59)), 2u);
    EXPECT_EQ(window.count("a", t0 + minutes(60) + seconds(10)), 1u);  // the first left the window
    EXPECT_TRUE(window.record_within("a", t0 + minutes(61), 2, seconds(30)));
    EXPECT_EQ(window.keys(), 5001u);
    // Asking about one key also drops the other expired ones: the k entries are 61 minutes old,
    // while "a" was last recorded 10 minutes ago.
    EXPECT_EQ(window.count("k1", t0 + minutes(71)), 0u);
    EXPECT_EQ(window.keys(), 1u);  // only "a" is left
}

// An unset or blank setting yields no value; otherwise exactly two numeric addresses are required,
// each with a port from 1 to 65535. Host names are refused.
TEST(Reachability, SettingForms) {
    EXPECT_FALSE(parse_reachability_addrs(std::nullopt));
    EXPECT_FALSE(parse_reachability_addrs("  "));
    auto two = parse_reachability_addrs("127.0.0.1:5353, [::1]:53");
    ASSERT_TRUE(two);
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[0].port(), 5353);
    EXPECT_TRUE((*two)[1].address().is_v6());
    for (std::string_view bad : {"127.0.0.1:53", "127.0.0.1,127.0.0.2:53", "localhost:53,127.0.0.1:53",
                                 "127.0.0.1:0,127.0.0.1:53", "127.0.0.1:53,127.0.0.1:53,127.0.0.1:53",
                                 "127.0.0.1:65536,127.0.0.1:53"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parse_reachability_addrs(bad), AppError);
    }
}

bool run_reachable(std::vector<boost::asio::ip::tcp::endpoint> addrs) {
    return test::run_async(any_reachable(std::move(addrs), milliseconds(600)));
}

TEST(Reachability, OpenListenerPassesClosedPortsFail) {
    using boost::asio::ip::tcp;
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port. Nothing needs to call accept, since the system
    // completes connections to a listening socket by itself.
    tcp::acceptor open(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    tcp::acceptor closing(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    // The endpoint must be read before closing; afterwards nothing listens on that port and
    // connections are refused.
    tcp::endpoint closed = closing.local_endpoint();
    closing.close();
    EXPECT_TRUE(run_reachable({open.local_endpoint(), closed}));
    // Swapping the order shows that a closed first address does not settle the answer.
    EXPECT_TRUE(run_reachable({closed, open.local_endpoint()}));
    auto start = steady_clock::now();
    EXPECT_FALSE(run_reachable({closed, closed}));
    // Well above the 600 ms limit, to allow for slow machines while still catching a hang.
    EXPECT_LT(steady_clock::now() - start, seconds(2));
}

}  // namespace
}  // namespace korvi::service
