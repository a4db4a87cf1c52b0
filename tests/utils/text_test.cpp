#include "utils/text.hpp"

#include <gtest/gtest.h>

namespace korvi::util {
namespace {

// Case mapping is full Unicode, context included, and never breaks the bytes it
// does not understand.
TEST(TextCase, FullUnicodeMapping) {
    struct Case {
        std::string_view text, lower, upper;
    };
    const Case cases[] = {
        {"Ann@Example.TEST", "ann@example.test", "ANN@EXAMPLE.TEST"},
        {"ΟΔΟΣ ΣΑΣ", "οδος σας", "ΟΔΟΣ ΣΑΣ"},  // final sigma at each word's end
        {"Straße", "straße", "STRASSE"},          // one letter upper-cases to two
        {"İstanbul", "i\u0307stanbul", "İSTANBUL"},
        {"ÉX.test", "éx.test", "ÉX.TEST"},
        {"", "", ""},
        {"a\xff" "B", "a\xff" "b", "A\xff" "B"},  // an ill-formed byte passes through
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(to_lower(c.text), c.lower);
        EXPECT_EQ(to_upper(c.text), c.upper);
    }
    // Growth past the first guess of the output size.
    std::string many;
    for (int i = 0; i < 1500; ++i) many += "ß";
    EXPECT_EQ(to_upper(many), std::string(3000, 'S'));
}

TEST(TextTrim, CutsWholeWhiteSpaceCharactersOnly) {
    EXPECT_EQ(trim_white_space("\u2003 a b \u00a0\n"), "a b");
    EXPECT_EQ(trim_white_space("\u3000\u205f\u1680x\u2029"), "x");
    EXPECT_EQ(trim_white_space(" \u200b "), "\u200b");  // zero-width space is not white space
    EXPECT_EQ(trim_white_space("\xe2\x80"), "\xe2\x80");  // a cut-off sequence stays
    EXPECT_EQ(trim_white_space(" \t\r\n\v\f"), "");
    EXPECT_TRUE(is_blank("\u0085\u00a0"));
    EXPECT_FALSE(is_blank("\u00e9"));
}

}  // namespace
}  // namespace korvi::util
