#pragma once

#include "config/app_config.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Settings as services read them. Every read applies the .env files again
// when they changed (file work, then on the blocking workers); while they did
// not, the read runs on the caller's thread, with no hop.
namespace korvi::util {

// The whole configuration as it stands now.
boost::asio::awaitable<config::AppConfig> load_config();

// One deployment setting, read like every other (environment, then .env):
// nothing when it is unset.
boost::asio::awaitable<std::optional<std::string>> load_setting(const char* name);

// A setting with a built-in value: its text trimmed, `fallback` when it is
// unset or blank.
boost::asio::awaitable<std::string> load_setting_or(const char* name, std::string_view fallback);

// Several settings in one read, in the order of `names`.
boost::asio::awaitable<std::vector<std::optional<std::string>>> load_settings(std::vector<const char*> names);

// The domains of the accounts the system makes itself: reserved names that
// are never a mailbox. KORVI_PLACEHOLDER_DOMAIN (local-only accounts of
// invitations, default "placeholder.invalid") and
// KORVI_OWNER_PLACEHOLDER_DOMAIN (owner rows that environment creation
// ensures, default "owner.invalid").
inline constexpr std::string_view kDefaultPlaceholderDomain = "placeholder.invalid";
inline constexpr std::string_view kDefaultOwnerPlaceholderDomain = "owner.invalid";
boost::asio::awaitable<std::string> load_placeholder_domain();
boost::asio::awaitable<std::string> load_owner_placeholder_domain();

}  // namespace korvi::util
