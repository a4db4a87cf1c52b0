#pragma once

// Opening one libpq connection without blocking the calling thread. Used by
// the pool; not meant for services.

#include "db/postgres_pool.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <spdlog/spdlog.h>

#include <chrono>
#include <memory>
#include <string>

namespace korvi::db::detail {

// Events go to the logger "app_lib::db" when the deployment installed one.
inline void postgres_log(spdlog::level::level_enum level, std::string_view text) {
    if (auto logger = spdlog::get("app_lib::db")) logger->log(level, "{}", text);
}

inline constexpr const char* kPoolTimedOut = "pool timed out while waiting for an open connection";

// Connects to `url` (already checked by check_postgres_url). While the server
// refuses, retries after short pauses until the deadline, then throws the
// time-out text; other failures throw their own text at once.
boost::asio::awaitable<std::unique_ptr<PgConnection>> open_connection(
    const boost::asio::any_io_executor& executor, const std::string& url, bool ignore_local_credentials,
    std::chrono::steady_clock::time_point deadline);

}  // namespace korvi::db::detail
