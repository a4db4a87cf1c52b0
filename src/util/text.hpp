#pragma once

#include <string_view>

namespace korvi::util {

// Unicode white space (the White_Space property) cut from both ends of UTF-8
// text. Only whole, well-formed white-space characters are cut.
std::string_view trim_white_space(std::string_view text);
inline bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace korvi::util
