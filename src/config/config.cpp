/*
 * Builds one AppConfig from environment variables, with a default or an empty optional for each
 * value that is missing or unusable. from_env first has the .env files applied to the process
 * environment, then reads variables one at a time through env_text, so a value that is not valid
 * UTF-8 counts as unset. Small typed readers decide what a malformed value means: numbers fall
 * back to the default, while flags turn false. Some fields are derived from fields filled earlier,
 * so the order of the assignments in from_env matters.
 */
#include "config/app_config.hpp"
#include "config/env.hpp"

#include <charconv>
#include <limits>

namespace korvi::config {

namespace {

constexpr const char* kDefaultSmtpHost = "localhost";
constexpr const char* kDefaultSender = "noreply@localhost";

bool is_blank(std::string_view text) {
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
    }
    return true;
}

// The fallback serves only an unset variable: one set to the empty string gives an empty string,
// not the default.
std::string text_or(const char* name, std::string fallback) {
    auto value = env_text(name);
    return value ? std::move(*value) : std::move(fallback);
}

// Unlike text_or, treats an empty or all-blank value as missing. Any other value is returned as it
// stands, surrounding blanks included.
std::optional<std::string> optional_text(const char* name) {
    auto value = env_text(name);
    if (!value || is_blank(*value)) return std::nullopt;
    return value;
}

// Digits with one optional leading "+" ("-" too for signed fields), nothing
// around them, within range; anything else gives the default.
template <class T>
T number_or(const char* name, T fallback) {
    auto value = env_text(name);
    if (!value || value->empty()) return fallback;
    std::string_view digits = *value;
    bool negative = false;
    // from_chars accepts no leading "+", so the sign is taken off here. For unsigned types a "-"
    // stays in place and the digit check below rejects it.
    if (digits.front() == '+') {
        digits.remove_prefix(1);
    } else if (std::numeric_limits<T>::is_signed && digits.front() == '-') {
        negative = true;
        digits.remove_prefix(1);
    }
    if (digits.empty()) return fallback;
    // Rejects blanks, decimal points and a second sign. Without it "+-5" would lose its plus and
    // then be parsed as -5 for a signed type.
    for (char c : digits) {
        if (c < '0' || c > '9') return fallback;
    }
    std::string text = negative ? "-" + std::string(digits) : std::string(digits);
    T result{};
    // from_chars reports overflow instead of wrapping: "70000" for a 16-bit port gives the
    // fallback, not 4464.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
    if (error != std::errc() || end != text.data() + text.size()) return fallback;
    return result;
}

bool strict_flag(const std::string& value) { return value == "1" || value == "true"; }

// A set variable never reaches the fallback: "TRUE", "yes" or an empty string all give false, even
// where the fallback is true.
bool strict_flag_or(const char* name, bool fallback) {
    auto value = env_text(name);
    return value ? strict_flag(*value) : fallback;
}

// Differs from strict_flag_or only in ignoring the case of "true", so "True" counts as set. Other
// text, such as "true" with a trailing blank, is false.
bool lenient_flag_or(const char* name, bool fallback) {
    auto value = env_text(name);
    if (!value) return fallback;
    if (*value == "1") return true;
    if (value->size() != 4) return false;
    const char* word = "true";
    for (std::size_t i = 0; i < 4; ++i) {
        char c = (*value)[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

// Keeps the URL intact whatever the user name, password or database name hold.
std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes must be unsigned: a negative char would make c >> 4 a negative index into kHex.
    // Multi-byte characters are encoded byte by byte, and "@" (0x40) becomes "%40".
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

// Needs the postgres_* fields of c already filled. Tries POSTGRES_URL, then a DATABASE_URL with a
// PostgreSQL scheme, then a URL built from the single fields.
std::optional<std::string> derive_postgres_url(const AppConfig& c) {
    if (auto url = env_text("POSTGRES_URL"); url && !is_blank(*url)) return url;
    if (auto url = env_text("DATABASE_URL");
        url && (url->starts_with("postgres://") || url->starts_with("postgresql://"))) {
        return url;
    }
    // Asks the environment again because c.postgres_host already holds "localhost" by default.
    // Only a host that was set explicitly yields a URL, so an unconfigured setup stays without
    // one.
    if (env_text("POSTGRES_HOST") && !c.postgres_host.empty() && !c.postgres_user.empty()) {
        return "postgres://" + percent_encode(c.postgres_user) + ":" + percent_encode(c.postgres_password) + "@" +
               c.postgres_host + ":" + std::to_string(c.postgres_port) + "/" + percent_encode(c.postgres_db);
    }
    return std::nullopt;
}

}  // namespace

// Already encoded text is encoded again, "%40" becoming "%2540", so pass each raw component once.
std::string url_encode_component(std::string_view text) { return percent_encode(text); }

AppConfig from_env() {
    // Has to precede the first read. Variables from an applied file replace inherited ones of the
    // same name, since set_env overwrites.
    load_env_file();
    AppConfig c;
    c.postgres_host = text_or("POSTGRES_HOST", "localhost");
    c.postgres_port = number_or<std::uint16_t>("POSTGRES_PORT", 5432);
    c.postgres_user = text_or("POSTGRES_USER", "postgres");
    c.postgres_password = text_or("POSTGRES_PASSWORD", "");
    c.postgres_db = text_or("POSTGRES_DB", "korvi_db");
    c.postgres_url = derive_postgres_url(c);
    c.postgres_max_connections = number_or<std::uint32_t>("POSTGRES_MAX_CONNECTIONS", 5);
    c.postgres_statement_timeout_ms = number_or<std::uint32_t>("KORVI_POSTGRES_STATEMENT_TIMEOUT_MS", 10'000);
    c.sqlite_db_name = text_or("SQLITE_DB_NAME", "korvi.db");
    c.sqlite_username = optional_text("SQLITE_USERNAME");
    c.sqlite_password = optional_text("SQLITE_PASSWORD");
    if (auto url = env_text("SQLITE_URL")) {
        c.sqlite_url = std::move(*url);
    } else if (auto url2 = env_text("SQLITE_DATABASE_URL")) {
        c.sqlite_url = std::move(*url2);
    } else {
        c.sqlite_url = "sqlite://" + c.sqlite_db_name + "?mode=rwc";
    }
    c.database_max_connections = number_or<std::uint32_t>("DATABASE_MAX_CONNECTIONS", 10);
    if (auto url = env_text("DATABASE_URL")) {
        c.database_url = std::move(*url);
    } else {
        // Without DATABASE_URL, PostgreSQL is preferred over SQLite, so both URLs must be settled
        // before this point.
        c.database_url = c.postgres_url ? *c.postgres_url : c.sqlite_url;
    }

    EmailConfig& e = c.email;
    e.provider = text_or("EMAIL_PROVIDER", "smtp");
    e.smtp_host = text_or("SMTP_HOST", kDefaultSmtpHost);
    e.smtp_port = number_or<std::uint16_t>("SMTP_PORT", 465);
    e.smtp_username = text_or("SMTP_USERNAME", "");
    e.smtp_password = text_or("SMTP_PASSWORD", "");
    // The sender defaults to the login name, which is why smtp_username is read first.
    e.smtp_from_email = text_or("SMTP_FROM_EMAIL", e.smtp_username.empty() ? kDefaultSender : e.smtp_username);
    e.smtp_from_name = text_or("SMTP_FROM_NAME", "Korvi App");
    e.smtp_secure = strict_flag_or("SMTP_SECURE", true);
    e.resend_api_key = optional_text("RESEND_API_KEY");
    e.sendgrid_api_key = optional_text("SENDGRID_API_KEY");
    e.otp_expiry_minutes = number_or<std::int64_t>("OTP_EXPIRY_MINUTES", 10);

    const OtpLimits defaults;
    OtpLimits& limits = c.otp_limits;
    limits.resend_seconds = number_or<std::uint32_t>("KORVI_OTP_RESEND_SECONDS", defaults.resend_seconds);
    limits.codes_per_hour = number_or<std::uint32_t>("KORVI_OTP_CODES_PER_HOUR", defaults.codes_per_hour);
    limits.codes_per_hour_per_account = number_or<std::uint32_t>("KORVI_OTP_CODES_PER_HOUR_PER_ACCOUNT",
                                                                 defaults.codes_per_hour_per_account);
    limits.failures_per_hour = number_or<std::uint32_t>("KORVI_OTP_FAILURES_PER_HOUR", defaults.failures_per_hour);
    limits.failures_per_day = number_or<std::uint32_t>("KORVI_OTP_FAILURES_PER_DAY", defaults.failures_per_day);

    c.server_host = text_or("SERVER_HOST", "127.0.0.1");
    c.server_port = number_or<std::uint16_t>("SERVER_PORT", 3001);
    c.app_env = text_or("APP_ENV", "production");
    // Both conditions are required: FORCE_DEV_MODE has no effect unless APP_ENV is exactly
    // "development". The result is only the default for the two flags below, which their own
    // variables can override either way.
    const bool development = c.app_env == "development" && strict_flag_or("FORCE_DEV_MODE", false);
    e.otp_dev_mode = strict_flag_or("OTP_DEV_MODE", development);
    c.jwt_secret = text_or("JWT_SECRET", "");
    c.enable_http_server = strict_flag_or("ENABLE_HTTP_SERVER", development);
    c.enable_auto_sync = lenient_flag_or("ENABLE_AUTO_SYNC", false);
    return c;
}

// Reads the environment as it stands, without applying the .env files first as from_env does.
std::uint64_t number_setting(const char* name, std::uint64_t fallback) {
    return number_or<std::uint64_t>(name, fallback);
}

}  // namespace korvi::config
