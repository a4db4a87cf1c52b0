#pragma once

#include <string_view>

namespace korvi::email {

// Trims Unicode white space (the White_Space property) at both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view text);
inline bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

inline bool has_line_break(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace korvi::email
