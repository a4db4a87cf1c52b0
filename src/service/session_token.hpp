#pragma once

#include <string>
#include <string_view>

namespace korvi::service {

inline constexpr std::string_view kSessionTokenPrefix = "wcbph_ije_";
// "wcbph_ije_" + a new UUID: 46 characters, opaque.
std::string new_session_token();

}  // namespace korvi::service
