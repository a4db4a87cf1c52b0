#pragma once

#include "config/app_config.hpp"
#include "http/workers.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace korvi::server {

// The entry: builds the runtime, runs async_main on it, turns the outcome into
// the exit code (0; 1 with an "Error: " line; 101 when no runtime).
int main();

// The start-up sequence: banner, settings, databases, state, router, socket,
// then serving on `workers` until the process is stopped. Throws AppError or
// boost::system::system_error.
boost::asio::awaitable<void> async_main(http::Workers& workers);

// SERVER_PORT, else PORT: "+"? digits, at most 65535. Anything else is 3000; a
// present but unparsable SERVER_PORT does not fall back to PORT.
std::uint16_t configured_port(const std::optional<std::string>& server_port,
                              const std::optional<std::string>& port);

// POSTGRES_URL, else DATABASE_URL, else the configuration's URL, else the
// local default on port 5432.
std::string resolve_postgres_url(const config::AppConfig& config);

}  // namespace korvi::server
