#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvi::util {

// The standard reason phrase of a status code ("Not Found"), if it has one.
std::optional<std::string_view> reason_phrase(int status);

// "404 Not Found"; codes without a standard phrase read "599 <unknown status code>".
std::string status_line_text(int status);

}  // namespace korvi::util
