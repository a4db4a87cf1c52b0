#pragma once

#include "utils/log.hpp"

namespace korvi::email {

inline constexpr const char* kLogTarget = "app_lib::utils::email";

// Looked up at each call, so that a replaced registration (tests capture the
// records) takes effect at once.
inline std::shared_ptr<spdlog::logger> email_log() { return util::module_logger(kLogTarget); }

}  // namespace korvi::email
