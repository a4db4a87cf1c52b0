#pragma once

#include <string>
#include <string_view>

// The project's one set of Unicode text functions (ICU, root locale), used by
// every feature so that two places never disagree on a letter case or a blank.
namespace korvi::util {

// Unicode white space (the White_Space property) cut from both ends of UTF-8
// text. Only whole, well-formed white-space characters are cut.
std::string_view trim_white_space(std::string_view text);
inline bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }
// Whether the UTF-8 text holds a white-space character anywhere.
bool contains_white_space(std::string_view text);
// Whether it holds a control character (general category Cc: C0, DEL, C1).
bool contains_control(std::string_view text);

// Full Unicode case mapping of UTF-8 text (final sigma, one letter to several:
// "ß" upper-cases to "SS", "İ" lower-cases to "i" and a combining dot).
// Ill-formed bytes pass through unchanged.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

}  // namespace korvi::util
