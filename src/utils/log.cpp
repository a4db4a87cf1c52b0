/*
 * Hands out one logger per name, with spdlog's registry as the shared store.
 */
#include "utils/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <mutex>

namespace korvi::util {

std::shared_ptr<spdlog::logger> module_logger(const std::string& target) {
    static std::mutex mutex;
    // Makes lookup and registration one step; otherwise two threads could both miss, and spdlog
    // throws on a duplicate name.
    std::lock_guard lock(mutex);
    if (auto existing = spdlog::get(target)) return existing;
    auto logger = std::make_shared<spdlog::logger>(
        target, std::make_shared<spdlog::sinks::stderr_sink_mt>());
    logger->set_level(spdlog::level::off);
    spdlog::register_logger(logger);
    return logger;
}

}  // namespace korvi::util
