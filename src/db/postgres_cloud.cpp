#include "config/app_config.hpp"
#include "db/postgres_connection.hpp"
#include "db/postgres_pool.hpp"
#include "utils/offload.hpp"
#include "db/postgres_schema.hpp"

namespace korvi::db {

namespace {

boost::asio::awaitable<PgPool> connect(std::string url, bool ignore_local_credentials) {
    // The configuration read loads .env files: file work, kept off the network threads.
    const config::AppConfig config = co_await util::run_blocking(util::blocking_workers(),
                                                                 [] { return config::from_env(); });
    PgPoolSettings settings;
    settings.max_connections = config.postgres_max_connections;
    // A deadline of 0 would fail every statement: the default instead.
    if (config.postgres_statement_timeout_ms > 0) {
        settings.statement_timeout = std::chrono::milliseconds(config.postgres_statement_timeout_ms);
    }
    settings.ignore_local_credentials = ignore_local_credentials;
    PgPool pool = co_await open_postgres_pool(url, settings);
    co_await init_postgres_schema(pool);
    log_event(spdlog::level::info, "PostgreSQL remote async database connected and schema verified.");
    co_return pool;
}

}  // namespace

// Not coroutines themselves: the URL is copied before the caller's text can go.
boost::asio::awaitable<PgPool> connect_postgres(std::string_view url, bool ignore_local_credentials) {
    return connect(std::string(url), ignore_local_credentials);
}

boost::asio::awaitable<PgPool> connect_postgres(std::string_view url) { return connect(std::string(url), false); }

}  // namespace korvi::db
