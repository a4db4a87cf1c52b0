/*
 * Checks the helpers that describe an HTTP response: splitting measured time into phases,
 * repairing invalid UTF-8, base64 encoding and recognising JSON text. Each is called directly with
 * fixed inputs, with no network involved.
 */
#include "service/http_response_analysis.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace korvi::service::http_client_service {
namespace {

TEST(HttpResponseAnalysis, SplitsTheTimeToFirstByte) {
    // Divisions round down and ttfb takes the rest: 31 over https gives 31 / 4 = 7 for tcp, 7 for
    // tls and 31 - 14 = 17. Plain http uses thirds: 100 gives 33 and 67. At 10 or less, tcp is 1
    // and ttfb keeps the full time.
    struct Case {
        std::uint64_t t;
        bool https;
        std::uint64_t tcp, tls, ttfb;
    } cases[] = {
        {0, false, 1, 0, 0},    {10, true, 1, 0, 10},    {11, true, 3, 0, 8},     {30, false, 10, 0, 20},
        {31, false, 10, 0, 21}, {31, true, 7, 7, 17},    {100, true, 25, 25, 50}, {100, false, 33, 0, 67},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.t) + (c.https ? " https" : " http"));
        auto timing = split_timing(4, c.t, 0, c.https);
        EXPECT_EQ(timing.dns_lookup_ms, 4u);
        EXPECT_EQ(timing.tcp_connect_ms, c.tcp);
        EXPECT_EQ(timing.tls_handshake_ms, c.tls);
        EXPECT_EQ(timing.ttfb_ms, c.ttfb);
        // Download reads 1 although 0 was passed in, and the total stays t without the 4 ms of
        // DNS.
        EXPECT_EQ(timing.download_ms, 1u);
        EXPECT_EQ(timing.total_ms, c.t);
    }
}

TEST(HttpResponseAnalysis, ReplacesInvalidUtf8ByMaximalSubparts) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\x80z", "a\xEF\xBF\xBDz"},
        {"\xE2\x82", "\xEF\xBF\xBD"},               // a cut three-byte sequence is one part
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},   // valid stays
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: three parts
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},   // overlong
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(lossy_utf8(in), out);
        // The size function must agree with the length of the repaired text, where each
        // replacement takes three bytes.
        EXPECT_EQ(lossy_utf8_size(in), out.size());
    }
    EXPECT_EQ(encode_base64(""), "");
    EXPECT_EQ(encode_base64("f"), "Zg==");
    EXPECT_EQ(encode_base64("fo"), "Zm8=");
    EXPECT_EQ(encode_base64("foo"), "Zm9v");
    // Shows the standard alphabet, with "/" for the value 63.
    EXPECT_EQ(encode_base64("\xFF\xFE\xFD"), "//79");
}

// The whole text must be one JSON value. 1e400 is refused as too large for a double, a no-break
// space is not JSON white space, and nesting stops at 128 levels.
TEST(HttpResponseAnalysis, TellsJsonTexts) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const std::pair<std::string, bool> cases[] = {
        {" [1] ", true},  {"\t{\"a\":[true,false,null,\"x\",-1.5e3]}\r\n", true}, {"\"s\"", true}, {"0", true},
        {"{", false},     {"1 2", false}, {"1e400", false}, {"[1,]", false}, {"{\"a\":1,}", false}, {"", false},
        {"\xC2\xA0[]", false}, {"[\"\x01\"]", false}, {nested(128), true}, {nested(129), false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(is_json_text(text), expected) << text.substr(0, 40);
}

}  // namespace
}  // namespace korvi::service::http_client_service
