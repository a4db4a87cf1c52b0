#pragma once

#include "utils/log.hpp"

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstddef>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace korvi::test {

// Collects what one module logger writes while it lives, then gives the
// logger back its own sinks and level. It swaps the sinks of the logger
// itself, so a module that keeps its logger in a static sees it too.
class LogCapture {
public:
    explicit LogCapture(const std::string& target, const std::string& pattern = "%l: %v",
                        spdlog::level::level_enum level = spdlog::level::trace)
        : logger_(util::module_logger(target)), old_sinks_(logger_->sinks()), old_level_(logger_->level()) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        sink->set_pattern(pattern);
        logger_->sinks() = {sink};
        logger_->set_level(level);
    }
    ~LogCapture() {
        logger_->set_level(old_level_);
        logger_->sinks() = old_sinks_;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void set_level(spdlog::level::level_enum level) { logger_->set_level(level); }
    std::string text() const { return out_.str(); }
    // How often `part` occurs in what was written.
    std::size_t times(const std::string& part) const {
        std::string all = out_.str();
        std::size_t n = 0;
        for (auto at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++n;
        return n;
    }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::logger> logger_;
    std::vector<spdlog::sink_ptr> old_sinks_;
    spdlog::level::level_enum old_level_;
};

}  // namespace korvi::test
