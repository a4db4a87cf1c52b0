/*
 * Drives the JSON reader over small literal texts and pins what it returns, which message it
 * throws and at which byte offset. Good input is read directly and compared. Bad input goes
 * through helpers that catch the thrown fault and hand it back for inspection. The tests rise from
 * single numbers and tokens to strings, nesting depth and reads at the very end of input, and the
 * last one checks how a byte offset becomes a line and column.
 */
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace korvi::json {
namespace {

// Keeps the result as a Number instead of a plain double, so that describe() can still tell
// integer from floating point. A fault is not caught here; it would escape and fail the calling
// test.
Number read_number(std::string_view text) {
    Reader r(text);
    r.peek();
    return r.number();
}

// Takes a plain function pointer, so only lambdas without captures can be passed. If the read
// succeeds, the test is marked failed and a placeholder with an empty message is returned, which
// lets the caller's remaining checks run.
Error error_of(void (*read)(Reader&), std::string_view text) {
    Reader r(text);
    try {
        read(r);
    } catch (Error& e) {
        return e;
    }
    ADD_FAILURE() << "no fault for " << text;
    return Error(Category::data, "", 0);
}

TEST(JsonReader, NumberKinds) {
    struct Case {
        const char* text;
        std::string described;
    };
    // Integers stay exact from -9223372036854775808 up to 18446744073709551615; one step outside
    // either end turns into floating point. A fraction or exponent also makes a number floating,
    // even when its value is whole, as in 1e3. -0 is floating because an integer cannot keep the
    // sign. Underflow is no fault: 1e-400 becomes zero and keeps its sign.
    const Case cases[] = {
        {"0", "integer `0`"},
        {"18446744073709551615", "integer `18446744073709551615`"},
        {"-1", "integer `-1`"},
        {"-9223372036854775808", "integer `-9223372036854775808`"},
        {"-9223372036854775809", "floating point `-9.223372036854776e+18`"},
        {"-0", "floating point `-0.0`"},
        {"18446744073709551616", "floating point `1.8446744073709552e+19`"},
        {"1.5", "floating point `1.5`"},
        {"1e3", "floating point `1000.0`"},
        {"1E+2", "floating point `100.0`"},
        {"25e-1", "floating point `2.5`"},
        {"1e-400", "floating point `0.0`"},
        {"-1e-400", "floating point `-0.0`"},
        {"0.1", "floating point `0.1`"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(read_number(c.text)), c.described) << c.text;
}

TEST(JsonReader, MalformedTokens) {
    struct Case {
        std::string text;
        std::string message;
        std::size_t offset;
    };
    auto value = [](Reader& r) { r.skip_value(); };
    // The offset counts the bytes consumed, the offending one included: in "[1 2]" the 2 is the
    // fourth byte, so the fault sits at 4. When the input ends too early the offset equals the
    // text's length. The EOF wording follows what was awaited: "[" still needs a value, while "[1"
    // is already inside a list.
    const Case cases[] = {
        {"01", "invalid number", 2},
        {"-", "EOF while parsing a value", 1},
        {"-a", "invalid number", 2},
        {"1.", "EOF while parsing a value", 2},
        {"1.e", "invalid number", 3},
        {"1e", "EOF while parsing a value", 2},
        {"1e+x", "invalid number", 4},
        {"nul", "EOF while parsing a value", 3},
        {"nulx", "expected ident", 4},
        {"\"a", "EOF while parsing a string", 2},
        {"\"\\x\"", "invalid escape", 3},
        {"\"\\u12\"", "invalid escape", 6},
        {"\"\t\"", "control character (\\u0000-\\u001F) found while parsing a string", 2},
        {"[1 2]", "expected `,` or `]`", 4},
        {"[1,]", "trailing comma", 4},
        {"{\"a\":1,}", "trailing comma", 8},
        {"{\"a\" 1}", "expected `:`", 6},
        {"{1:1}", "key must be a string", 2},
        {"{\"a\":1 \"b\"}", "expected `,` or `}`", 8},
        {"[", "EOF while parsing a value", 1},
        {"[1", "EOF while parsing a list", 2},
        {"{\"a\":1", "EOF while parsing an object", 6},
        {"x", "expected value", 1},
        {"", "EOF while parsing a value", 0},
    };
    for (const auto& c : cases) {
        Error e = error_of(value, c.text);
        EXPECT_EQ(e.message, c.message) << c.text;
        EXPECT_EQ(e.offset, c.offset) << c.text;
    }
    // Overflow is tested through number(), whose result has to fit a double.
    auto number = [](Reader& r) {
        r.peek();
        r.number();
    };
    // The largest finite double is about 1.7977e308, so this value has no finite form. Unlike
    // underflow, which rounds to zero, it is refused, and as a syntax fault, not a data fault.
    Error out_of_range = error_of(number, "-1.8e308");
    EXPECT_EQ(out_of_range.message, "number out of range");
    EXPECT_EQ(out_of_range.category, Category::syntax);
}

TEST(JsonReader, StringsDecodeEscapesAndCheckUtf8) {
    std::string scratch;
    Reader plain("\"abc\xc3\xa9\"");
    auto v = plain.string(scratch);
    EXPECT_EQ(v, "abc\xc3\xa9");
    EXPECT_TRUE(scratch.empty());  // no escape: a view into the input

    // The surrogate pair joins into one code point: 0x10000 + (0x34 << 10) + 0x11e = 0x1d11e,
    // which is four bytes in UTF-8. Encoding each half on its own would give invalid text.
    Reader escaped(R"("x\u0041\ud834\udd1e\u00e9y")");
    EXPECT_EQ(escaped.string(scratch), "xA\xf0\x9d\x84\x9e\xc3\xa9y");

    // Many escapes: the buffer grows while decoding, old content is replaced.
    std::string raw = "\"", expected;
    // Each round adds 12 raw bytes that decode to 6, so 500 rounds make 3000 bytes of output from
    // a 6002-byte token, quotes included.
    for (int i = 0; i < 500; ++i) {
        raw += "ab\\\"\\u00e9\\n";
        expected += "ab\"\xc3\xa9\n";
    }
    raw += "\"";
    std::string buffer = "old content that is longer than nothing";
    Reader many(raw);
    EXPECT_EQ(many.string(buffer), expected);
    EXPECT_EQ(buffer, expected);
    // The closing quote is consumed too, so the next read starts right behind the string.
    EXPECT_EQ(many.offset(), raw.size());

    auto string = [](Reader& r) {
        std::string s;
        r.string(s);
    };
    struct Case {
        std::string text;
        std::string message;
    };
    // The raw byte rows cover a sequence cut short, an encoded surrogate, an overlong slash and
    // U+110000, one past the last code point. A high surrogate followed by no escape reports an
    // unexpected end; one followed by an escape that is no low surrogate reports a lone surrogate.
    // The last three rows put an escape first, so the same checks must also hold once decoding has
    // begun.
    const Case faults[] = {
        {"\"\xc3\"", "invalid unicode code point"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point"},  // a surrogate written out
        {"\"\xc0\xaf\"", "invalid unicode code point"},      // overlong
        {"\"\xf4\x90\x80\x80\"", "invalid unicode code point"},
        {R"("\udc00")", "lone leading surrogate in hex escape"},
        {R"("\ud800")", "unexpected end of hex escape"},
        {R"("\ud800\u0041")", "lone leading surrogate in hex escape"},
        {R"("\ud800x")", "unexpected end of hex escape"},
        {"\"a\\nb\x01\"", "control character (\\u0000-\\u001F) found while parsing a string"},
        {"\"a\\nb\xff\"", "invalid unicode code point"},
        {"\"a\\nb", "EOF while parsing a string"},
    };
    for (const auto& c : faults) EXPECT_EQ(error_of(string, c.text).message, c.message) << c.text;
}

TEST(JsonReader, NestingStopsAt128Levels) {
    auto skip = [](Reader& r) { r.skip_value(); };
    std::string ok = std::string(128, '[') + std::string(128, ']');
    Reader r(ok);
    r.skip_value();
    // peek() returns -1 once the input is used up.
    EXPECT_EQ(r.peek(), -1);

    std::string deep = std::string(129, '[') + std::string(129, ']');
    Error e = error_of(skip, deep);
    EXPECT_EQ(e.message, "recursion limit exceeded");
    // The fault is raised on the 129th opening bracket itself, before anything behind it is read.
    EXPECT_EQ(e.offset, 129u);

    // A body of nothing but brackets ends in a refusal, not a stack overflow.
    std::string huge(2'000'000, '[');
    EXPECT_EQ(error_of(skip, huge).message, "recursion limit exceeded");
    std::string objects;
    // Objects count toward the same limit as arrays. The text is never closed, yet the depth fault
    // comes first because level 129 is reached before the end of input.
    for (int i = 0; i < 200; ++i) objects += "{\"a\":";
    EXPECT_EQ(error_of(skip, objects).message, "recursion limit exceeded");
}

TEST(JsonReader, TokenReadsAtTheEndFailInsteadOfReadingPastIt) {
    // No peek() comes before the read here, so each read has to notice the end of input by itself.
    auto at_end = [](void (*read)(Reader&)) {
        Reader r("");
        try {
            read(r);
        } catch (const Error& e) {
            return e.message;
        }
        return std::string("no fault");
    };
    EXPECT_EQ(at_end([](Reader& r) { std::string s; r.string(s); }), "EOF while parsing a value");
    EXPECT_EQ(at_end([](Reader& r) { r.number(); }), "EOF while parsing a value");
    EXPECT_EQ(at_end([](Reader& r) { r.literal("null"); }), "EOF while parsing a value");
}

TEST(JsonReader, PositionsCountLinesAndBytes) {
    std::string_view text = "ab\ncd\n\nef";
    EXPECT_EQ(position_of(text, 0).line, 1u);
    EXPECT_EQ(position_of(text, 0).column, 0u);
    EXPECT_EQ(position_of(text, 2).column, 2u);
    EXPECT_EQ(position_of(text, 4).line, 2u);
    EXPECT_EQ(position_of(text, 4).column, 1u);
    EXPECT_EQ(position_of(text, 7).line, 4u);
    EXPECT_EQ(position_of(text, 7).column, 0u);
    EXPECT_EQ(position_of(text, 99).column, 2u);  // clamped to the end
}

}  // namespace
}  // namespace korvi::json
