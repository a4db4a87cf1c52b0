/*
 * Trims Unicode white space from both ends of UTF-8 text and returns a view into the caller's
 * buffer. It decodes one code point at a time, and malformed bytes end the trimming.
 */
#include "utils/email/text.hpp"

#include <cstdint>

namespace korvi::email {
namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Length of the UTF-8 sequence that starts with lead byte b (1 for stray bytes).
std::size_t sequence_length(unsigned char b) {
    if (b >= 0xF0) return 4;
    if (b >= 0xE0) return 3;
    if (b >= 0xC0) return 2;
    return 1;
}

// Decodes the code point at text[i] of length n; stray bytes give U+FFFD.
char32_t decode(std::string_view text, std::size_t i, std::size_t n) {
    auto b = static_cast<unsigned char>(text[i]);
    if (n == 1) return b < 0x80 ? b : 0xFFFD;
    // The mask keeps the lead byte's payload bits: C2 A0 gives 2, then 2 * 64 + 32 = A0. The
    // caller must ensure that i + n stays within the text.
    char32_t c = b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    return c;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t n = sequence_length(static_cast<unsigned char>(text[begin]));
        if (begin + n > text.size() || !is_white_space(decode(text, begin, n))) break;
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        // Steps back over at most three continuation bytes to find the lead byte; the length check
        // below rejects a sequence that does not end exactly at end.
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4)
            --start;
        std::size_t n = sequence_length(static_cast<unsigned char>(text[start]));
        if (start + n != end || !is_white_space(decode(text, start, n))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace korvi::email
