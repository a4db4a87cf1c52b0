#pragma once

#include <string_view>

// Byte tests of protocol text (header lines, percent escapes, mail headers),
// where only ASCII counts; Unicode text goes through utils/text.hpp.
namespace korvi::util {

// Spaces and tabs cut from both ends.
constexpr std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The value of a hexadecimal digit in either letter case, -1 for any other
// character (EOF included).
constexpr int hex_digit(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether CR or LF occurs: either would end a header line. Two memchr scans;
// find_first_of runs one per byte.
inline bool has_line_break(std::string_view s) {
    return s.find('\r') != std::string_view::npos || s.find('\n') != std::string_view::npos;
}

// Whether every byte is TAB or visible ASCII (0x20..0x7E): header text with
// nothing to decode.
constexpr bool is_header_text(std::string_view s) {
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

}  // namespace korvi::util
