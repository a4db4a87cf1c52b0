#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvi::config {

// Every read and write of the process environment in this program goes through
// these functions: they share one lock, since the .env files are applied again
// at every configuration read, from any thread.

// The raw value, or nothing when the variable is missing.
std::optional<std::string> env_raw(const char* name);
// The value when it is set and valid UTF-8; otherwise nothing (counts as unset).
std::optional<std::string> env_text(const char* name);
// Sets the variable only when its value differs, so that reapplying unchanged
// .env files writes nothing. Returns whether the environment changed.
bool set_env(const char* name, std::string_view value);
void unset_env(const char* name);
// Counts the changes set_env and unset_env have made.
std::uint64_t env_changes();

bool is_valid_utf8(std::string_view text);

}  // namespace korvi::config
