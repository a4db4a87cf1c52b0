#pragma once

#include "config/env.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvi::test {

// Sets and unsets environment variables for one test and puts back, when it
// goes, what each one held before it first touched it.
class EnvGuard {
public:
    EnvGuard() = default;
    ~EnvGuard() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                config::set_env(it->first.c_str(), *it->second);
            else
                config::unset_env(it->first.c_str());
        }
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

    EnvGuard& set(const char* name, std::string_view value) {
        remember(name);
        config::set_env(name, value);
        return *this;
    }
    EnvGuard& unset(const char* name) {
        remember(name);
        config::unset_env(name);
        return *this;
    }

private:
    void remember(const char* name) {
        for (const auto& [saved, value] : saved_)
            if (saved == name) return;
        saved_.emplace_back(name, config::env_raw(name));
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace korvi::test
