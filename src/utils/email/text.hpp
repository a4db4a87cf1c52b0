/*
 * Detects CR or LF, either of which counts as a break.
 */
#pragma once

#include <string_view>

namespace korvi::email {

inline bool has_line_break(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace korvi::email
