#pragma once

#include "support/log_capture.hpp"

#include <string>

namespace korvi::test {

// Collects what one log target writes ("<level> <text>" lines, info and up)
// while it lives.
struct CapturedLog : LogCapture {
    explicit CapturedLog(const std::string& target = "app_lib::db") : LogCapture(target, "%l %v", spdlog::level::info) {}
};

}  // namespace korvi::test
