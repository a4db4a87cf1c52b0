#include "utils/settings.hpp"

#include "config/env.hpp"
#include "utils/offload.hpp"
#include "utils/text.hpp"

namespace korvi::util {

namespace {

// Applies the .env files again when they (or what they depend on) changed:
// file work, on the blocking workers. In the steady state nothing changed,
// which the worker checks itself in well under a microsecond.
boost::asio::awaitable<void> apply_env_files() {
    if (config::env_files_current()) co_return;
    co_await run_blocking(blocking_workers(), [] { config::load_env_file(); });
}

}  // namespace

boost::asio::awaitable<config::AppConfig> load_config() {
    co_await apply_env_files();
    co_return config::from_env();
}

boost::asio::awaitable<std::optional<std::string>> load_setting(const char* name) {
    co_await apply_env_files();
    co_return config::env_text(name);
}

boost::asio::awaitable<std::string> load_setting_or(const char* name, std::string_view fallback) {
    auto value = co_await load_setting(name);
    std::string_view trimmed = value ? util::trim_white_space(*value) : std::string_view{};
    co_return std::string(trimmed.empty() ? fallback : trimmed);
}

boost::asio::awaitable<std::vector<std::optional<std::string>>> load_settings(std::vector<const char*> names) {
    co_await apply_env_files();
    std::vector<std::optional<std::string>> values;
    values.reserve(names.size());
    for (const char* name : names) values.push_back(config::env_text(name));
    co_return values;
}

boost::asio::awaitable<std::string> load_placeholder_domain() {
    co_return co_await load_setting_or("KORVI_PLACEHOLDER_DOMAIN", kDefaultPlaceholderDomain);
}

boost::asio::awaitable<std::string> load_owner_placeholder_domain() {
    co_return co_await load_setting_or("KORVI_OWNER_PLACEHOLDER_DOMAIN", kDefaultOwnerPlaceholderDomain);
}

}  // namespace korvi::util
