#pragma once

// Opening one libpq connection without blocking the calling thread. Used by
// the pool; not meant for services.

#include "db/log.hpp"
#include "db/postgres_pool.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <spdlog/spdlog.h>

#include <chrono>
#include <memory>
#include <string>

namespace korvi::db::detail {

inline constexpr const char* kPoolTimedOut = "pool timed out while waiting for an open connection";

// Connects to `url` (already checked by check_postgres_url). While the server
// refuses, retries after short pauses until the deadline, then throws the
// time-out text; other failures throw their own text at once.
boost::asio::awaitable<std::unique_ptr<PgConnection>> open_connection(
    const boost::asio::any_io_executor& executor, const std::string& url, bool ignore_local_credentials,
    std::chrono::steady_clock::time_point deadline);

}  // namespace korvi::db::detail
