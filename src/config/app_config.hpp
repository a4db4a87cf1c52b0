#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvi::config {

// The e-mail and one-time-code settings; the e-mail sender gets only these.
struct EmailConfig {
    std::string provider;
    std::string smtp_host;
    std::uint16_t smtp_port = 0;
    std::string smtp_username;
    std::string smtp_password;
    std::string smtp_from_email;
    std::string smtp_from_name;
    bool smtp_secure = true;
    std::optional<std::string> resend_api_key;
    std::optional<std::string> sendgrid_api_key;
    std::int64_t otp_expiry_minutes = 0;
    bool otp_dev_mode = false;
};

// The budgets of one-time codes, so that a code cannot be walked through by
// asking again and again, and a stranger cannot spend the owner's budget: new
// codes at most one per resend_seconds and codes_per_hour in an hour per
// account and client address, codes_per_hour_per_account in an hour per
// account from all addresses together (against mail flooding); failed checks
// at most failures_per_hour per account and client address, failures_per_day
// per account from all addresses together.
struct OtpLimits {
    std::uint32_t resend_seconds = 30;
    std::uint32_t codes_per_hour = 5;
    std::uint32_t codes_per_hour_per_account = 30;
    std::uint32_t failures_per_hour = 20;
    std::uint32_t failures_per_day = 200;
};

// Every setting, read fresh at each use: never cache one of these.
struct AppConfig {
    std::string postgres_host;
    std::uint16_t postgres_port = 0;
    std::string postgres_user;
    std::string postgres_password;
    std::string postgres_db;
    std::optional<std::string> postgres_url;
    std::uint32_t postgres_max_connections = 0;
    std::uint32_t postgres_statement_timeout_ms = 0;
    std::string sqlite_db_name;
    std::optional<std::string> sqlite_username;
    std::optional<std::string> sqlite_password;
    std::string sqlite_url;
    std::uint32_t database_max_connections = 0;
    std::string database_url;
    EmailConfig email;
    OtpLimits otp_limits;
    std::string server_host;
    std::uint16_t server_port = 0;
    std::string app_env;
    std::string jwt_secret;
    bool enable_http_server = false;
    bool enable_auto_sync = false;
};

// The desktop shell's source folder, relative to the current folder: the .env
// search and the development database file look there.
inline constexpr const char* kDesktopFolder = "desktop";

// Applies the first .env candidate that loads to the process environment,
// replacing values already set. Never fails. When no candidate, no file read,
// the current folder nor the environment has changed since the last call,
// applying them again would change nothing and is skipped.
void load_env_file();

// Whether load_env_file would skip: true when nothing it depends on has
// changed since it last applied the files. Costs well under a microsecond
// and reads no file, so a setting can be read on a network thread.
bool env_files_current();

// Applies the .env files again, then reads every setting with its default.
AppConfig from_env();

// A numeric setting read by the rule of the others: digits with an optional
// leading "+", within range; unset or anything else gives `fallback`.
std::uint64_t number_setting(const char* name, std::uint64_t fallback);

// Percent-encodes a user name, password or database name for a URL.
std::string url_encode_component(std::string_view text);

}  // namespace korvi::config
