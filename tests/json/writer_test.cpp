/*
 * Checks the exact text the JSON writer produces for numbers, strings, records, containers and
 * maps. Values go in through a single append call, a one-shot conversion or a chain of calls on a
 * writer object, and the result is compared byte for byte. Both the compact and the indented
 * layout are covered.
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

namespace json = korvi::json;

namespace {

std::string number(double v) {
    std::string out;
    json::append_number(out, v);
    return out;
}

// A record of the caller's own: the writer calls serialize() for each element of a vector of
// these, so nested objects need no extra code at the call site.
struct Point {
    std::int64_t x;
    std::optional<std::string> label;
    void serialize(json::Writer& w) const {
        w.begin_object().field("x", x).field("label", label).end_object();
    }
};

}  // namespace

TEST(JsonWriterTest, FloatForms) {
    struct Case { double v; const char* text; };
    // Plain notation is used from 0.00001 up to just below 1e16, with ".0" added to whole values
    // so that they still read as floating point. Outside that range the shortest digits get a
    // signed exponent: 9.99e-6 falls just under the lower bound, 1e16 on the upper one. JSON has
    // no NaN or infinity, so those become null.
    const Case cases[] = {
        {75.0, "75.0"},
        {12, "12.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {3, "3.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {1.0 / 3.0, "0.3333333333333333"},
        {0.00001, "0.00001"},
        {0.000012, "0.000012"},
        {1000000000000000.0, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1.5e20, "1.5e+20"},
        {-1.5e20, "-1.5e+20"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {9.99e-6, "9.99e-6"},
        {1e300, "1e+300"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(number(c.v), c.text) << c.text;
}

TEST(JsonWriterTest, TextEscapes) {
    std::string s = "tab\tline\nquote\"back\\slash/ \x01\x1f\b\f\r é 日本";
    EXPECT_EQ(json::to_string(s),
              "\"tab\\tline\\nquote\\\"back\\\\slash/ \\u0001\\u001f\\b\\f\\r é 日本\"");
    EXPECT_EQ(json::to_string(std::string_view("")), "\"\"");
    // The explicit length keeps the zero byte inside the string; without it the text would end
    // after "a".
    EXPECT_EQ(json::to_string(std::string("a\0b", 3)), "\"a\\u0000b\"");
}

TEST(JsonWriterTest, ValuesNestCompactly) {
    // An empty optional is written as null, so the key stays in the output instead of being
    // dropped.
    std::vector<Point> points{{-7, "a"}, {std::numeric_limits<std::int64_t>::min(), std::nullopt}};
    json::Writer w;
    w.begin_object()
        .field("points", points)
        .field("none", std::vector<Point>{})
        .field("max", std::numeric_limits<std::uint64_t>::max())
        .field("ok", true)
        .field("off", false)
        .field("absent", std::optional<double>{})
        .field("size", std::optional<double>{3})
        .field("nothing", nullptr)
        .end_object();
    EXPECT_EQ(w.str(),
              R"({"points":[{"x":-7,"label":"a"},{"x":-9223372036854775808,"label":null}],)"
              R"("none":[],"max":18446744073709551615,"ok":true,"off":false,)"
              R"("absent":null,"size":3.0,"nothing":null})");
}

TEST(JsonWriterTest, MapsWriteSortedKeys) {
    std::unordered_map<std::string, std::string> headers{{"x-b", "2"}, {"a", "1"}, {"X-A", "\"q\""}};
    // A hash map has no fixed order, so sorting makes the output repeatable. The order is by
    // bytes: X (0x58), a (0x61), x (0x78).
    EXPECT_EQ(json::to_string(headers), R"({"X-A":"\"q\"","a":"1","x-b":"2"})");
    // JSON keys must be strings, so integer keys are written in quotes.
    std::unordered_map<std::uint16_t, std::uint64_t> codes{{200, 9}, {404, 1}};
    EXPECT_EQ(json::to_string(codes), R"({"200":9,"404":1})");
    EXPECT_EQ(json::to_string(std::map<std::string, int>{}), "{}");
}

TEST(JsonWriterTest, PrettyLayout) {
    json::Writer w(json::Writer::Layout::pretty);
    w.begin_object()
        .field("id", "f1")
        .field("parent_id", std::optional<std::string>{})
        .field("is_active", true)
        .end_object();
    // Each level indents by two spaces, and no newline follows the last brace.
    EXPECT_EQ(w.str(), "{\n  \"id\": \"f1\",\n  \"parent_id\": null,\n  \"is_active\": true\n}");

    json::Writer nested(json::Writer::Layout::pretty);
    nested.begin_object().field("list", std::vector<int>{1, 2}).field("empty", std::vector<int>{}).end_object();
    // An empty list stays on one line as [].
    EXPECT_EQ(nested.str(), "{\n  \"list\": [\n    1,\n    2\n  ],\n  \"empty\": []\n}");
}
