#pragma once

#include <spdlog/spdlog.h>

#include <string_view>

namespace korvi::db {

// Events of the storage layer go to the logger "app_lib::db" when the
// deployment installed one; otherwise nowhere.
inline void sqlite_log(spdlog::level::level_enum level, std::string_view text) {
    if (auto logger = spdlog::get("app_lib::db")) logger->log(level, "{}", text);
}

}  // namespace korvi::db
