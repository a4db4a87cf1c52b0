/*
 * Each loader runs its configuration read on the blocking workers and resumes the awaiting
 * coroutine with the result. Names travel to the worker as bare pointers, so their text must stay
 * alive until the await finishes.
 */
#include "db/settings.hpp"

#include "config/env.hpp"
#include "db/offload.hpp"
#include "utils/text.hpp"

namespace korvi::db {

boost::asio::awaitable<config::AppConfig> load_config() {
    co_return co_await run_blocking(blocking_workers(), [] { return config::from_env(); });
}

boost::asio::awaitable<std::optional<std::string>> load_setting(const char* name) {
    co_return co_await run_blocking(blocking_workers(), [name] {
        config::load_env_file();
        return config::env_text(name);
    });
}

boost::asio::awaitable<std::string> load_setting_or(const char* name, std::string_view fallback) {
    auto value = co_await load_setting(name);
    // The view points into the local value, so the return below copies it into a new string.
    std::string_view trimmed = value ? util::trim_white_space(*value) : std::string_view{};
    co_return std::string(trimmed.empty() ? fallback : trimmed);
}

boost::asio::awaitable<std::vector<std::optional<std::string>>> load_settings(std::vector<const char*> names) {
    auto read = [names = std::move(names)] {
        // Applied once for the whole list, before the first lookup, where repeated load_setting
        // calls would apply it for each name.
        config::load_env_file();
        std::vector<std::optional<std::string>> values;
        values.reserve(names.size());
        for (const char* name : names) values.push_back(config::env_text(name));
        return values;
    };
    co_return co_await run_blocking(blocking_workers(), read);  // named: see run_blocking
}

}  // namespace korvi::db
