// The pieces every reply shares: the CORS header set and the request log's
// duration form.
#include "http/cors.hpp"

#include <gtest/gtest.h>

namespace korvi::http {
namespace {

// The same header is added twice in different letter case, and both entries must give way to a
// single "*". With the unrelated Content-Type kept, that leaves 1 + 3 = 4 headers.
TEST(Cors, HeadersReplaceWhatTheReplyCarried) {
    Headers headers;
    headers.add("Access-Control-Allow-Origin", "https://one.example");
    headers.add("access-control-allow-origin", "https://two.example");
    headers.add("Content-Type", "application/json");
    set_cors_headers(headers);
    EXPECT_EQ(headers.size(), 4u);
    EXPECT_EQ(headers.get("access-control-allow-origin").value_or(""), "*");
    EXPECT_EQ(headers.get("access-control-allow-methods").value_or(""), "GET, POST, PUT, DELETE, OPTIONS, PATCH");
    EXPECT_EQ(headers.get("access-control-allow-headers").value_or(""),
              "Authorization, Content-Type, Accept, Origin, X-Requested-With, x-auth-token");
}

// The unit is the largest one that the duration fills at least once, and trailing zeros of the
// fraction are dropped: 1'500'000 ns gives "1.5ms", and 850'000 ns, under a millisecond, gives
// "850µs". Seconds are the top unit, so 61 seconds do not become minutes.
TEST(RequestLog, DurationForms) {
    using std::chrono::nanoseconds;
    struct Case {
        std::int64_t ns;
        const char* text;
    } cases[] = {
        {2'000'000'000, "2s"},
        {2'000'345'000, "2.000345s"},
        {1'500'000, "1.5ms"},
        {12'000'000, "12ms"},
        {850'000, "850µs"},
        {731, "731ns"},
        {1'001, "1.001µs"},
        {0, "0ns"},
        {61'000'000'001, "61.000000001s"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_elapsed(nanoseconds(c.ns)), c.text) << c.ns;
}

}  // namespace
}  // namespace korvi::http
