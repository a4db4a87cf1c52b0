#pragma once

#include "db/sqlite_pool.hpp"

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace korvi::db {

// The schema script of the primary database, run as one text (CR LF lines).
std::string_view sqlite_init_schema();

// Runs the script (its failure is thrown as AppError), then the follow-ups
// that bring files of earlier versions up to date, whose failures are dropped.
boost::asio::awaitable<void> apply_sqlite_schema(const SqlitePool& pool);

}  // namespace korvi::db
