#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string>

namespace korvi::util {

// The named logger of a module ("app_lib::server"), made on first use with a
// standard-error sink and level off; tests and operators raise the level.
std::shared_ptr<spdlog::logger> module_logger(const std::string& target);

}  // namespace korvi::util
