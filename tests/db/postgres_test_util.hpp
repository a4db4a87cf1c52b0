#pragma once

#include "support/run_async.hpp"

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>

namespace korvi::db::testing {

using korvi::test::AsyncRunner;

// Collects what the storage layer logs ("app_lib::db") while it lives.
struct CapturedLog {
    std::ostringstream out;
    std::shared_ptr<spdlog::logger> logger;
    CapturedLog() {
        logger = std::make_shared<spdlog::logger>("app_lib::db", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
        logger->set_pattern("%l %v");
        spdlog::register_logger(logger);
    }
    ~CapturedLog() { spdlog::drop("app_lib::db"); }
    std::size_t times(const std::string& text) const {
        std::string all = out.str();
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }
};

}  // namespace korvi::db::testing
