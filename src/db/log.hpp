#pragma once

#include "utils/log.hpp"

#include <spdlog/spdlog.h>

#include <string_view>

namespace korvi::db {

inline constexpr const char* kLogTarget = "app_lib::db";

// Events of the storage layer (both engines, the mirror queue) go to the
// module logger "app_lib::db", level off unless raised.
inline void log_event(spdlog::level::level_enum level, std::string_view text) {
    util::module_logger(kLogTarget)->log(level, "{}", text);
}

}  // namespace korvi::db
