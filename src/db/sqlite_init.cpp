#include "db/sqlite_init.hpp"

#include "config/app_config.hpp"
#include "config/env.hpp"
#include "db/sqlite_convert.hpp"
#include "db/sqlite_key.hpp"
#include "db/log.hpp"
#include "db/sqlite_schema.hpp"
#include "utils/offload.hpp"
#include "utils/text.hpp"

#include <filesystem>

namespace korvi::db {

namespace fs = std::filesystem;

std::string resolve_sqlite_url(const std::optional<std::string>& url) {
    // Blank text counts as no URL, but a usable one is returned untrimmed.
    if (url && !util::trim_white_space(*url).empty()) return *url;

    const fs::path development = fs::path(config::kDesktopFolder) / "korvi.db";
    std::error_code ec;
    // Looked up relative to the working directory. symlink_status doesn't follow links, so a
    // dangling link also selects this path.
    if (fs::exists(fs::symlink_status(development, ec))) return "sqlite://" + development.string() + "?mode=rwc";

    std::string base = ".";
    if (auto appdata = config::env_text("APPDATA")) {
        base = *appdata;
    } else if (auto local = config::env_text("LOCALAPPDATA")) {
        base = *local;
    }
    const fs::path folder = fs::path(base) / "com.korvi.desktop";
    fs::create_directories(folder, ec);  // a failure shows when the file is opened
    return "sqlite://" + (folder / "korvi.db").string() + "?mode=rwc";
}

std::optional<std::string> sqlite_database_path(const std::string& url) {
    if (url.find(":memory:") != std::string::npos || !url.starts_with("sqlite://")) return std::nullopt;
    std::string rest = url.substr(9);
    return rest.substr(0, rest.find('?'));
}

namespace {

struct Prepared {
    std::string url;
    std::optional<std::string> key;
    std::uint32_t max_connections;
};

// Location, key and conversion: file work, run off the network threads.
Prepared prepare(const std::optional<std::string>& url) {
    const config::AppConfig cfg = config::from_env();
    Prepared p;
    p.max_connections = cfg.database_max_connections;
    // An explicit argument wins over the configuration even when blank, in which case the default
    // location is used. A configured URL for another engine also leads to the default.
    if (url) {
        p.url = resolve_sqlite_url(url);
    } else if (cfg.database_url.starts_with("sqlite:")) {
        p.url = resolve_sqlite_url(cfg.database_url);
    } else {
        p.url = resolve_sqlite_url(std::nullopt);
    }
    const auto path = sqlite_database_path(p.url);
    // A database without a file path takes its key only from the environment, so no vault file is
    // created for it. This stands outside the try: an unusable vault stops the start, while a
    // failed conversion is only logged.
    p.key = path ? std::optional(resolve_vault_key(*path)) : sqlite_env_key();
    if (path) {
        try {
            convert_to_sqlcipher(*path, *p.key);
        } catch (const AppError& e) {
            log_event(spdlog::level::warn, "Could not migrate database to SQLCipher: " + error::fmt_display(e) +
                                                ". Continuing with existing database.");
        }
    }
    return p;
}

SqlitePoolOptions pool_options(const Prepared& p, bool with_key) {
    SqlitePoolOptions options = sqlite_options_from_url(p.url);
    options.max_connections = p.max_connections;
    if (with_key) options.key = p.key;
    return options;
}

}  // namespace

boost::asio::awaitable<SqlitePool> init_sqlite(std::optional<std::string> url) {
    auto job = [url = std::move(url)] { return prepare(url); };
    const Prepared prepared = co_await util::run_blocking(util::blocking_workers(), std::move(job));

    std::optional<SqlitePool> pool;
    {
        SqlitePoolOptions keyed = pool_options(prepared, true);
        std::optional<AppError> first_failure;
        try {
            pool = co_await open_sqlite_pool(std::move(keyed));
        } catch (const AppError& e) {
            first_failure = e;
        }
        if (first_failure) {
            log_event(spdlog::level::warn, "Connection with encryption options failed: " + first_failure->message() +
                                                ". Retrying with fallback options...");
            SqlitePoolOptions keyless = pool_options(prepared, false);
            pool = co_await open_sqlite_pool(std::move(keyless));
        }
    }
    co_await apply_sqlite_schema(*pool);
    co_return std::move(*pool);
}

}  // namespace korvi::db
