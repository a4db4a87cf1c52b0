/*
 * Trims Unicode white space from UTF-8 text by matching its byte sequences directly. One helper
 * recognises a character at the front, and the end is handled by trying that helper on short
 * tails.
 */
#include "util/text.hpp"

#include <cstddef>

namespace korvi::util {
namespace {

// Length of the UTF-8 White_Space character at the start of t, or 0.
std::size_t white_space_at_start(std::string_view t) {
    if (t.empty()) return 0;
    const auto c = static_cast<unsigned char>(t[0]);
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
    // U+0085 and U+00A0, as C2 85 and C2 A0.
    if (t.size() >= 2 && c == 0xC2 && (static_cast<unsigned char>(t[1]) == 0x85 || static_cast<unsigned char>(t[1]) == 0xA0)) return 2;
    if (t.size() >= 3) {
        const auto b1 = static_cast<unsigned char>(t[1]);
        const auto b2 = static_cast<unsigned char>(t[2]);
        if (c == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
        // U+2000 to U+200A, U+2028, U+2029 and U+202F.
        if (c == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
        if (c == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
        if (c == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
    }
    return 0;
}

std::size_t white_space_at_end(std::string_view t) {
    // The match must fill the tail: for a final E3 80 80, lengths 1 and 2 give 0 and length 3
    // matches.
    for (std::size_t len = 1; len <= 3 && len <= t.size(); ++len) {
        std::string_view tail = t.substr(t.size() - len);
        if (white_space_at_start(tail) == len) return len;
    }
    return 0;
}

}  // namespace

// The result points into the caller's text, which must outlive it.
std::string_view trim_white_space(std::string_view text) {
    while (std::size_t n = white_space_at_start(text)) text.remove_prefix(n);
    while (std::size_t n = white_space_at_end(text)) text.remove_suffix(n);
    return text;
}

}  // namespace korvi::util
