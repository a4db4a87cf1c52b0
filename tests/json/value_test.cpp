/*
 * Parses whole texts into a value tree and checks the tree by writing it back out. Comparing the
 * written text covers parser and writer together, including key order, number form and the refusal
 * of bad input. A second test looks up members by key and reads them as strings.
 */
#include "json/value.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace json = korvi::json;

namespace {

// The value written back compactly, or "not JSON".
std::string round_trip(std::string_view text) {
    auto v = json::Value::parse(text);
    return v ? json::to_string(*v) : "not JSON";
}

// Balanced arrays, used on both sides of the depth limit: 128 levels parse and 129 do not.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(JsonValueTest, ReadsAndWritesBack) {
    struct Case { std::string text; std::string written; };
    // Byte order puts B (0x42) before a (0x61) and both before é, which starts with 0xC3. Text
    // left over after a complete value, as in "{} {}", makes the whole input invalid.
    const Case cases[] = {
        // Keys sorted by bytes at every depth; arrays keep their order.
        {R"({"b":1,"a":{"d":[2,1],"c":null}})", R"({"a":{"c":null,"d":[2,1]},"b":1})"},
        {"{\"b\":1,\"B\":2,\"\xC3\xA9\":3,\"a\":4}", "{\"B\":2,\"a\":4,\"b\":1,\"\xC3\xA9\":3}"},
        {R"({"a":1,"a":[true]})", R"({"a":[true]})"},  // the later value wins
        {" \n\t42 \r\n", "42"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"18446744073709551615", "18446744073709551615"},
        {"1e2", "100.0"},
        {"2.0", "2.0"},
        {"-0", "-0.0"},
        {"1e-400", "0.0"},
        {R"("a\u00e9\n")", "\"a\xC3\xA9\\n\""},
        {"[]", "[]"},
        {"{}", "{}"},
        {nested(128), nested(128)},
        // Not JSON at all.
        {"", "not JSON"},
        {"   ", "not JSON"},
        {"1e400", "not JSON"},
        {"-1e400", "not JSON"},
        {nested(129), "not JSON"},
        {"[1,]", "not JSON"},
        {R"({"a":1,})", "not JSON"},
        {R"({"a" 1})", "not JSON"},
        {"{1:2}", "not JSON"},
        {"{} {}", "not JSON"},
        {"nul", "not JSON"},
        {"01", "not JSON"},
        {"\"\xFF\"", "not JSON"},
        {"hello", "not JSON"},
    };
    // Only the first 40 characters are shown on failure, which keeps the deeply nested rows
    // readable.
    for (const auto& c : cases) EXPECT_EQ(round_trip(c.text), c.written) << c.text.substr(0, 40);
}

TEST(JsonValueTest, FindLooksOnlyIntoObjects) {
    auto object = json::Value::parse(R"({"workspace_id":"w1","n":5})");
    ASSERT_TRUE(object);
    ASSERT_NE(object->find("workspace_id"), nullptr);
    EXPECT_EQ(*object->find("workspace_id")->as_string(), "w1");
    // The member exists but holds a number, so as_string() gives null instead of converting it.
    EXPECT_EQ(object->find("n")->as_string(), nullptr);
    EXPECT_EQ(object->find("missing"), nullptr);
    // The array and the bare string contain the searched word, but as a value and not as a key, so
    // nothing is found.
    for (const char* other : {R"(["workspace_id"])", R"("workspace_id")", "null"})
        EXPECT_EQ(json::Value::parse(other)->find("workspace_id"), nullptr) << other;
}
