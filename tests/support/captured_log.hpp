#pragma once

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>

namespace korvi::test {

// Collects what one log target writes ("<level> <text>" lines, info and up)
// while it lives.
struct CapturedLog {
    std::ostringstream out;
    std::shared_ptr<spdlog::logger> logger;
    std::string target;
    explicit CapturedLog(std::string name = "app_lib::db") : target(std::move(name)) {
        spdlog::drop(target);
        logger = std::make_shared<spdlog::logger>(target, std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
        logger->set_pattern("%l %v");
        spdlog::register_logger(logger);
    }
    ~CapturedLog() { spdlog::drop(target); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::size_t times(const std::string& text) const {
        std::string all = out.str();
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }
};

}  // namespace korvi::test
