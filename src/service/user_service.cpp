#include "service/user_service.hpp"

#include "config/app_config.hpp"
#include "error/app_error.hpp"
#include "service/otp.hpp"
#include "service/otp_reachability.hpp"
#include "service/password_hash.hpp"
#include "service/session_token.hpp"
#include "utils/text.hpp"
#include "utils/uuid.hpp"
#include "config/env.hpp"
#include "db/offload.hpp"
#include "db/store.hpp"
#include "utils/email/email.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/spdlog.h>


namespace korvi::service::user_service {
namespace {

using models::UserRow;
using db::SqlParams;

// ---- Statements: the PostgreSQL and the SQLite form of one step side by side.

constexpr db::Statement kSelectUserByEmail{
    .postgres = "SELECT id, first_name, email, password, is_active, is_verified, otp_code, otp_purpose, "
                "otp_expires_at, token FROM tbl_user_master WHERE LOWER(email) = LOWER($1) LIMIT 1",
    .sqlite = "SELECT id, first_name, email, password, is_active, is_verified, otp_code, otp_purpose, "
              "otp_expires_at, token FROM tbl_user_master WHERE LOWER(email) = LOWER(?) LIMIT 1"};

constexpr db::Statement kSelectUserById{
    .postgres = "SELECT id, first_name, email, password, is_active, is_verified, otp_code, otp_purpose, "
                "otp_expires_at::text as otp_expires_at, token FROM tbl_user_master WHERE id = $1",
    .sqlite = "SELECT id, first_name, email, password, is_active, is_verified, otp_code, otp_purpose, "
              "otp_expires_at, token FROM tbl_user_master WHERE id = ?"};

constexpr db::Statement kSetCode{
    .postgres = "UPDATE tbl_user_master SET otp_code = $1, otp_purpose = $2, otp_expires_at = $3 WHERE id = $4",
    .sqlite = "UPDATE tbl_user_master SET otp_code = ?, otp_purpose = ?, otp_expires_at = ? WHERE id = ?"};

constexpr db::Statement kInsertCodeAccount{
    .postgres = "INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified, otp_code, "
                "otp_purpose, otp_expires_at) VALUES ($1, '', $2, '', TRUE, FALSE, $3, $4, $5)",
    .sqlite = "INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified, otp_code, "
              "otp_purpose, otp_expires_at) VALUES (?, '', ?, '', 1, 0, ?, ?, ?)"};

// A code that was guessed at too often is dropped from the row as well.
constexpr db::Statement kVoidCode{
    .postgres = "UPDATE tbl_user_master SET otp_code = NULL, otp_purpose = NULL, otp_expires_at = NULL "
                "WHERE id = $1 AND otp_code = $2",
    .sqlite = "UPDATE tbl_user_master SET otp_code = NULL, otp_purpose = NULL, otp_expires_at = NULL "
              "WHERE id = ? AND otp_code = ?"};

constexpr db::Statement kConsumeLoginCode{
    .postgres = "UPDATE tbl_user_master SET otp_code = NULL, otp_purpose = NULL, otp_expires_at = NULL, "
                "is_verified = TRUE WHERE id = $1",
    .sqlite = "UPDATE tbl_user_master SET otp_code = NULL, otp_purpose = NULL, otp_expires_at = NULL, "
              "is_verified = 1 WHERE id = ?"};

constexpr db::Statement kSetPassword{
    .postgres = "UPDATE tbl_user_master SET password = $1 WHERE id = $2",
    .sqlite = "UPDATE tbl_user_master SET password = ? WHERE id = ?"};

constexpr db::Statement kSetToken{
    .postgres = "UPDATE tbl_user_master SET token = $1 WHERE id = $2",
    .sqlite = "UPDATE tbl_user_master SET token = ? WHERE id = ?"};

// By id: the row the lookup found. Matching the address again would miss it
// (other letter case, blanks) or, in PostgreSQL, also hit a second account
// whose address differs only in letter case.
constexpr db::Statement kRegister{
    .postgres = "UPDATE tbl_user_master SET first_name = $1, password = $2, is_active = TRUE, is_verified = TRUE, "
                "otp_code = NULL, otp_purpose = NULL, otp_expires_at = NULL, token = $3 WHERE id = $4",
    .sqlite = "UPDATE tbl_user_master SET first_name = ?, password = ?, is_active = 1, is_verified = 1, "
              "otp_code = NULL, otp_purpose = NULL, otp_expires_at = NULL, token = ? WHERE id = ?"};

// A reset also ends the account's session.
constexpr db::Statement kResetPassword{
    .postgres = "UPDATE tbl_user_master SET password = $1, otp_code = NULL, otp_purpose = NULL, "
                "otp_expires_at = NULL, token = NULL WHERE id = $2",
    .sqlite = "UPDATE tbl_user_master SET password = ?, otp_code = NULL, otp_purpose = NULL, "
              "otp_expires_at = NULL, token = NULL WHERE id = ?"};

constexpr db::Statement kClearToken{
    .postgres = "UPDATE tbl_user_master SET token = NULL WHERE token = $1",
    .sqlite = "UPDATE tbl_user_master SET token = NULL WHERE token = ?"};

constexpr db::Statement kListUsers{
    .postgres = "SELECT id, first_name, email, password, is_active, is_verified, otp_code, otp_purpose, "
                "otp_expires_at::text as otp_expires_at, token FROM tbl_user_master ORDER BY first_name ASC",
    .sqlite = "SELECT id, first_name, email, password, is_active, is_verified, otp_code, otp_purpose, "
              "otp_expires_at, token FROM tbl_user_master ORDER BY first_name ASC"};

constexpr db::Statement kListMappings{
    .postgres = "SELECT m.id, m.user_id, m.invite_user_id, u.first_name, u.email, m.is_invite, m.is_active "
                "FROM tbl_user_mapping m JOIN tbl_user_master u ON m.invite_user_id = u.id WHERE m.user_id = $1",
    .sqlite = "SELECT m.id, m.user_id, m.invite_user_id, u.first_name, u.email, m.is_invite, m.is_active "
              "FROM tbl_user_mapping m JOIN tbl_user_master u ON m.invite_user_id = u.id WHERE m.user_id = ?"};

// Creating a user: PostgreSQL reads the row back with RETURNING; SQLite 3.15
// has none, so its form is followed by kSelectUserById.
constexpr db::Statement kCreateUser{
    .postgres = "INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified, token) "
                "VALUES ($1, $2, $3, $4, true, true, NULL) "
                "RETURNING id, first_name, email, password, is_active, is_verified, otp_code, otp_purpose, "
                "otp_expires_at::text as otp_expires_at, token",
    .sqlite = "INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified) "
              "VALUES (?, ?, ?, ?, 1, 0)"};

// A link: PostgreSQL inserts and returns it in one statement; SQLite inserts,
// then reads it back by id (no RETURNING, no upsert; the id is new, so the
// conflict clause of the cloud form never applies).
constexpr db::Statement kInsertMapping{
    .postgres = "INSERT INTO tbl_user_mapping (id, user_id, invite_user_id, is_invite, is_active) "
                "VALUES ($1, $2, $3, true, true) "
                "ON CONFLICT (id) DO UPDATE SET is_active = true "
                "RETURNING id, user_id, invite_user_id, is_invite, is_active",
    .sqlite = "INSERT INTO tbl_user_mapping (id, user_id, invite_user_id, is_invite, is_active) "
              "VALUES (?, ?, ?, 1, 1)"};
constexpr std::string_view kSqliteSelectMapping =
    "SELECT id, user_id, invite_user_id, is_invite, is_active FROM tbl_user_mapping WHERE id = ?";

// Placeholder accounts of local invitations. INSERT OR IGNORE stands for
// ON CONFLICT (id) DO NOTHING; a placeholder that cannot be made (its e-mail
// taken) is skipped as well, as the link insert then reports the missing account.
constexpr std::string_view kSqliteSelectUserIdByEmail = "SELECT id FROM tbl_user_master WHERE email = ? LIMIT 1";
constexpr std::string_view kSqliteInsertInvitedByEmail =
    "INSERT OR IGNORE INTO tbl_user_master (id, first_name, email, password, is_active, is_verified) "
    "VALUES (?, 'Invited Member', ?, '', 1, 0)";
constexpr std::string_view kSqliteInsertInviter =
    "INSERT OR IGNORE INTO tbl_user_master (id, first_name, email, password, is_active, is_verified) "
    "VALUES (?, 'Member', ?, '', 1, 1)";
constexpr std::string_view kSqliteInsertInvitedById =
    "INSERT OR IGNORE INTO tbl_user_master (id, first_name, email, password, is_active, is_verified) "
    "VALUES (?, 'Invited Member', ?, '', 1, 1)";

// The session row exists in the local store only.
constexpr std::string_view kSqliteDeleteSessions = "DELETE FROM tbl_user_session";
constexpr std::string_view kSqliteDeleteSessionOfToken = "DELETE FROM tbl_user_session WHERE token = ?";
constexpr std::string_view kSqliteInsertSession =
    "INSERT INTO tbl_user_session (user_id, token, last_active_at) VALUES (?, ?, ?)";

// The cloud-to-local copy. SQLite 3.15 has no upsert: update by id, then
// insert when no row changed, in one transaction (never INSERT OR REPLACE,
// which would cascade-delete the account's mappings).
constexpr std::string_view kSqliteMirrorUpdateFound =
    "UPDATE tbl_user_master SET first_name = ?, password = ?, is_active = ?, is_verified = ?, "
    "otp_code = ?, otp_purpose = ?, otp_expires_at = ?, token = ? WHERE id = ?";
constexpr std::string_view kSqliteMirrorUpdateById =
    "UPDATE tbl_user_master SET first_name = ?, email = ?, password = ?, is_active = ?, is_verified = ?, "
    "otp_code = ?, otp_purpose = ?, otp_expires_at = ?, token = ? WHERE id = ?";
constexpr std::string_view kSqliteMirrorInsert =
    "INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified, otp_code, "
    "otp_purpose, otp_expires_at, token) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// ---- Texts of the replies.

constexpr const char* kNoAccountRegistered = "No account registered with this email.";
constexpr const char* kNoAccountFound = "No account found for this email.";
constexpr const char* kNoAccountWithEmail = "No account found with this email.";
constexpr const char* kAlreadyRegistered = "This email address is already registered. Please sign in.";

std::shared_ptr<spdlog::logger> log() {
    static constexpr const char* kTarget = "app_lib::service::user_service";
    if (auto logger = spdlog::get(kTarget)) return logger;
    auto logger = spdlog::default_logger()->clone(kTarget);
    logger->set_level(spdlog::level::off);
    spdlog::register_logger(logger);
    return spdlog::get(kTarget);
}

// Settings are read off the network threads: every read applies the .env
// files again, which is file work.
Task<config::AppConfig> load_config() {
    co_return co_await db::run_blocking(db::blocking_workers(), [] { return config::from_env(); });
}

// A deployment setting, read like every other one (environment and .env).
Task<std::optional<std::string>> load_setting(const char* name) {
    co_return co_await db::run_blocking(db::blocking_workers(), [name] {
        config::load_env_file();
        return config::env_text(name);
    });
}

// The pepper setting as it stands; the hashing refuses a missing or malformed one.
Task<std::string> load_pepper() {
    auto pepper = co_await load_setting(kPepperSetting.data());
    co_return pepper.value_or("");
}

db::SqlParam opt(const std::optional<std::string>& v) {
    return v ? db::SqlParam(*v) : db::SqlParam(std::monostate{});
}

std::int64_t unix_millis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

db::Store store_for(const db::AppState& state, const std::optional<db::PgPool>& cloud) {
    return cloud ? db::Store(*cloud) : db::Store(state.sqlite_pool);
}

// Runs a step whose failure the operation does not report.
Task<void> execute_ignoring_failure(const db::Store& store, const db::Statement& statement, SqlParams params) {
    try {
        co_await store.execute(statement, std::move(params));
    } catch (const AppError&) {
    }
}
Task<void> execute_ignoring_failure(const db::SqlitePool& pool, std::string_view sql, SqlParams params) {
    try {
        co_await pool.query(std::string(sql), std::move(params));
    } catch (const AppError&) {
    }
}

// ---- The code check, shared by both forms.

enum class CodeForm { cloud, local };

bool code_expired(const UserRow& user, CodeForm form) {
    if (!user.otp_expires_at) return false;
    auto now = std::chrono::system_clock::now();
    // Locally the stored text is compared as text; the cloud compares instants
    // and never expires a text that is no instant.
    if (form == CodeForm::local) return rfc3339_utc(now) > *user.otp_expires_at;
    auto expires = parse_rfc3339(*user.otp_expires_at);
    return expires && to_instant(now) > *expires;
}

struct CodeCheck {
    std::optional<AppError> refusal;  // none: the code passes
    bool voided = false;              // this guess used up the code
};

// The first check that fails decides. A wrong code counts as a guess; the
// fifth voids the code.
CodeCheck check_code(const std::optional<UserRow>& found, const models::VerifyOtpDto& dto, CodeForm form) {
    if (!found) return {AppError::not_found(kNoAccountFound)};
    const UserRow& user = *found;
    const std::string expiry = user.otp_expires_at.value_or("");
    if (!user.otp_code || otp_failures().is_void(user.id, *user.otp_code, expiry))
        return {AppError::bad_request("No active OTP found. Please click Send OTP first.")};
    if (user.otp_purpose.value_or("") != dto.purpose)
        return {AppError::bad_request("OTP purpose mismatch. Please request a new code.")};
    if (code_expired(user, form)) return {AppError::bad_request("OTP has expired. Please request a new code.")};
    bool same = form == CodeForm::cloud
                    ? constant_time_equals(*user.otp_code, dto.otp_code)
                    : constant_time_equals(util::trim_white_space(*user.otp_code), util::trim_white_space(dto.otp_code));
    if (same) return {};
    bool voided = otp_failures().record_failure(user.id, *user.otp_code, expiry, std::chrono::system_clock::now());
    return {AppError::bad_request("Invalid OTP code. Please try again."), voided};
}

// Throws the refusal; a voided code is also dropped from its row.
Task<void> enforce_code(const db::Store& store, const std::optional<UserRow>& found,
                        const models::VerifyOtpDto& dto, CodeForm form) {
    CodeCheck check = check_code(found, dto, form);
    if (check.voided) co_await execute_ignoring_failure(store, kVoidCode, db::params(found->id, *found->otp_code));
    if (check.refusal) throw *check.refusal;
}

Task<bool> check_cloud_otp(const db::PgPool& pool, const models::VerifyOtpDto& dto) {
    db::Store store(pool);
    auto user = co_await store.fetch_optional<UserRow>(kSelectUserByEmail, db::params(dto.email));
    co_await enforce_code(store, user, dto, CodeForm::cloud);
    co_return true;
}

// ---- Mail of a code, detached from the request.

Task<void> send_otp_mail_task(bool cloud, std::string email, std::string code, std::string purpose,
                              config::EmailConfig config) {
    try {
        co_await email::send_otp_email(email, code, purpose, config);
        if (cloud)
            log()->info("[CLOUD POSTGRES AUTH] OTP email successfully dispatched to {}", email);
        else
            log()->info("[EMAIL SUCCESS] OTP email successfully dispatched to {}", email);
    } catch (const AppError& e) {
        if (cloud)
            log()->error("[CLOUD POSTGRES AUTH] Could not dispatch OTP email to {}: {}", email, error::fmt_debug(e));
        else
            log()->error("[EMAIL ERROR] Could not dispatch OTP email to {}: {}", email, error::fmt_debug(e));
    } catch (const std::exception& e) {
        log()->error("[EMAIL ERROR] Could not dispatch OTP email to {}: {}", email, e.what());
    }
}

// Tries the resolver addresses of the setting; unset means no test.
Task<void> require_reachable_network() {
    auto setting = co_await load_setting(kReachabilitySetting.data());
    auto addresses = parse_reachability_addrs(setting);
    if (!addresses) co_return;
    if (!co_await any_reachable(std::move(*addresses), std::chrono::milliseconds(600)))
        throw AppError::bad_request(
            "No internet connection detected. Please check your internet connection and try again.");
}

// A new sign-in replaces the account's token: the old one stops being accepted.
Task<void> drop_previous_token(const db::AppState& state, const std::optional<std::string>& previous,
                               std::string_view current) {
    if (previous && *previous != current) co_await db::remove_session_token(state, *previous);
}

// The domain that marks placeholder accounts; it has no built-in value.
Task<std::string> load_placeholder_domain() {
    auto domain = co_await load_setting("KORVI_PLACEHOLDER_DOMAIN");
    std::string trimmed(domain ? util::trim_white_space(*domain) : std::string_view{});
    if (trimmed.empty())
        throw AppError::internal("KORVI_PLACEHOLDER_DOMAIN is not set: placeholder accounts need their domain.");
    co_return trimmed;
}

// Steps of sign-in shared by both stores, up to the code or password check.
// True for a code sign-in.
bool check_sign_in_allowed(const std::optional<UserRow>& user, const models::LoginDto& dto,
                           std::string_view pepper) {
    if (!user) throw AppError::not_found(kNoAccountRegistered);
    if (!user->is_active) throw AppError::bad_request("This account has been disabled.");
    bool code_given = dto.otp_code && !util::trim_white_space(*dto.otp_code).empty();
    if (!code_given && !user->is_verified) throw AppError::bad_request("Please verify your account first via OTP.");
    if (code_given) return true;
    if (!dto.password) throw AppError::bad_request("Please provide password or OTP code.");
    if (user->password.empty())
        throw AppError::bad_request(
            "No password is set for this invited account. Please sign in using Email OTP or register to set a "
            "password.");
    if (util::trim_white_space(*dto.password).empty()) throw AppError::bad_request("Incorrect password. Please try again.");
    std::string_view unquoted = user->password;
    while (!unquoted.empty() && unquoted.front() == '\'') unquoted.remove_prefix(1);
    while (!unquoted.empty() && unquoted.back() == '\'') unquoted.remove_suffix(1);
    if (!verify_password(user->password, *dto.password, pepper) && !verify_password(unquoted, *dto.password, pepper))
        throw AppError::bad_request("Incorrect password. Please try again.");
    return false;
}

bool stored_as_plain_text(const UserRow& user) { return !user.password.starts_with(kPasswordHashTag); }

}  // namespace

// ---- Store choice

Task<std::optional<db::PgPool>> wait_for_cloud_pool(const db::AppState& state, std::chrono::nanoseconds deadline) {
    if (auto pool = co_await db::get_cloud_pool(state)) co_return pool;
    auto url = (co_await load_config()).postgres_url;
    if (!url || util::trim_white_space(*url).empty()) co_return std::nullopt;
    auto start = std::chrono::steady_clock::now();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        if (std::chrono::steady_clock::now() - start >= deadline) co_return co_await db::get_cloud_pool(state);
        if (auto pool = co_await db::get_cloud_pool(state)) co_return pool;
        timer.expires_after(kCloudPoolPoll);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

// ---- Local account lookup and the cloud-to-local copy

Task<std::optional<UserRow>> find_local_user_by_email(const db::SqlitePool& pool, std::string_view email) {
    db::Store store(pool);
    co_return co_await store.fetch_optional<UserRow>(kSelectUserByEmail, db::params(std::string(util::trim_white_space(email))));
}

Task<void> mirror_user_to_local(const db::SqlitePool& pool, const UserRow& row) {
    std::string key = util::to_lower(util::trim_white_space(row.email));
    // A named lambda: g++ 12 destroys a lambda temporary in a co_await twice.
    auto copy = [&row, key](db::SqliteConnection& c) {
        db::SqliteRows found = c.query(kSelectUserByEmail.sqlite, db::params(key));
        SqlParams values{row.first_name,      row.password,        row.is_active,
                         row.is_verified,     opt(row.otp_code),   opt(row.otp_purpose),
                         opt(row.otp_expires_at), opt(row.token)};
        if (!found.empty()) {
            values.push_back(db::get<std::string>(found, 0, "id"));
            c.query(kSqliteMirrorUpdateFound, values);
            return;
        }
        values.insert(values.begin() + 1, row.email);
        values.push_back(row.id);
        if (c.query(kSqliteMirrorUpdateById, values).rows_affected() > 0) return;
        c.query(kSqliteMirrorInsert, {row.id, row.first_name, row.email, row.password, row.is_active,
                                      row.is_verified, opt(row.otp_code), opt(row.otp_purpose),
                                      opt(row.otp_expires_at), opt(row.token)});
    };
    co_await pool.transaction(std::move(copy));
}

Task<void> record_local_session(const db::SqlitePool& pool, std::string_view user_id, std::string_view token) {
    std::int64_t now = unix_millis();
    co_await execute_ignoring_failure(pool, kSqliteDeleteSessions, {});
    co_await execute_ignoring_failure(pool, kSqliteInsertSession, db::params(std::string(user_id), std::string(token), now));
}

namespace {

// The cloud writes are copied into the local store; a failed copy is ignored.
Task<void> mirror_quietly(const db::SqlitePool& pool, const UserRow& row) {
    try {
        co_await mirror_user_to_local(pool, row);
    } catch (const AppError&) {
    }
}

// The local copy of a cloud account, read with the address as sent; a failed
// read counts as none.
Task<std::optional<UserRow>> local_copy(const db::SqlitePool& pool, const std::string& email) {
    try {
        db::Store store(pool);
        co_return co_await store.fetch_optional<UserRow>(kSelectUserByEmail, db::params(email));
    } catch (const AppError&) {
        co_return std::nullopt;
    }
}

// The account for the address: as sent on the cloud, trimmed locally.
Task<std::optional<UserRow>> find_account(const db::AppState& state, const db::Store& store,
                                          const std::string& email) {
    if (store.is_cloud()) co_return co_await store.fetch_optional<UserRow>(kSelectUserByEmail, db::params(email));
    co_return co_await find_local_user_by_email(state.sqlite_pool, email);
}

Task<void> check_otp_on(const db::AppState& state, const db::Store& store, const models::VerifyOtpDto& dto) {
    if (store.is_cloud())
        co_await check_cloud_otp(*store.cloud(), dto);
    else
        co_await check_local_otp(state.sqlite_pool, dto);
}

}  // namespace

// ---- One-time codes

Task<models::OtpSendResponse> send_otp(const db::AppState& state, const models::SendOtpDto& dto) {
    auto cloud = co_await wait_for_cloud_pool(state, kCloudPoolWait);
    if (dto.email.find('@') == std::string::npos) throw AppError::bad_request("Please enter a valid email address.");
    auto config = co_await load_config();
    std::string code = new_otp_code();
    std::string expiry = otp_expiry_text(std::chrono::system_clock::now(), config.email.otp_expiry_minutes);
    db::Store store = store_for(state, cloud);

    auto user = co_await find_account(state, store, dto.email);
    bool registration = dto.purpose == kPurposeRegistration;
    if (registration && user && !user->password.empty()) throw AppError::bad_request(kAlreadyRegistered);
    if (!registration && !user) throw AppError::not_found(kNoAccountRegistered);
    UserRow stored;
    if (user) {
        co_await store.execute(kSetCode, db::params(code, dto.purpose, expiry, user->id));
        stored = *user;
    } else {
        stored.id = util::new_uuid_v4();
        stored.email = dto.email;
        stored.is_active = true;
        co_await store.execute(kInsertCodeAccount, db::params(stored.id, dto.email, code, dto.purpose, expiry));
    }
    if (cloud) {
        stored.otp_code = code;
        stored.otp_purpose = dto.purpose;
        stored.otp_expires_at = expiry;
        co_await mirror_quietly(state.sqlite_pool, stored);
    }

    co_await require_reachable_network();
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                          send_otp_mail_task(cloud.has_value(), dto.email, code, dto.purpose, config.email),
                          boost::asio::detached);
    const char* prefix = cloud ? "[CLOUD POSTGRES AUTH]" : "[AUTH]";
    if (config.email.otp_dev_mode)
        log()->info("{} [DEV MODE] OTP generated for {} ({})", prefix, dto.email, dto.purpose);
    else
        log()->info("{} Verification OTP generated and dispatched for {} ({})", prefix, dto.email, dto.purpose);
    co_return models::OtpSendResponse{.success = true, .message = "Verification code sent to " + dto.email};
}

Task<bool> verify_otp(const db::AppState& state, const models::VerifyOtpDto& dto) {
    auto cloud = co_await wait_for_cloud_pool(state, kCloudPoolWait);
    if (!cloud) co_return co_await check_local_otp(state.sqlite_pool, dto);
    co_return co_await check_cloud_otp(*cloud, dto);
}

Task<bool> check_local_otp(const db::SqlitePool& pool, const models::VerifyOtpDto& dto) {
    auto user = co_await find_local_user_by_email(pool, dto.email);
    db::Store store(pool);
    co_await enforce_code(store, user, dto, CodeForm::local);
    co_return true;
}

// ---- Sign-in

Task<models::AuthResponse> login(const db::AppState& state, const models::LoginDto& dto) {
    auto cloud = co_await wait_for_cloud_pool(state, kCloudPoolWait);
    db::Store store = store_for(state, cloud);
    auto user = co_await find_account(state, store, dto.email);
    std::string pepper = co_await load_pepper();
    bool by_code = check_sign_in_allowed(user, dto, pepper);
    UserRow account = *user;
    if (by_code) {
        models::VerifyOtpDto check{.email = dto.email, .otp_code = *dto.otp_code, .purpose = std::string(kPurposeLogin)};
        co_await check_otp_on(state, store, check);
        co_await store.execute(kConsumeLoginCode, db::params(account.id));
        account.otp_code = account.otp_purpose = account.otp_expires_at = std::nullopt;
        account.is_verified = true;
    } else if (stored_as_plain_text(account)) {
        std::string rehashed = hash_password(*dto.password, pepper);
        co_await execute_ignoring_failure(store, kSetPassword, db::params(rehashed, account.id));
        account.password = rehashed;
    }
    std::string token = new_session_token();
    co_await store.execute(kSetToken, db::params(token, account.id));
    co_await drop_previous_token(state, user->token, token);
    account.token = token;

    if (!cloud) {
        co_await record_local_session(state.sqlite_pool, account.id, token);
        co_return models::AuthResponse{.user = *user, .token = token, .message = "Signed in successfully!"};
    }
    co_await mirror_quietly(state.sqlite_pool, account);
    auto copy = co_await local_copy(state.sqlite_pool, dto.email);
    const UserRow& shown = copy ? *copy : account;
    co_await record_local_session(state.sqlite_pool, shown.id, token);
    co_return models::AuthResponse{.user = shown, .token = token, .message = "Signed in successfully via cloud DB!"};
}

// ---- Registration

Task<models::AuthResponse> register_user(const db::AppState& state, const models::RegisterUserDto& dto) {
    auto cloud = co_await wait_for_cloud_pool(state, kCloudPoolWait);
    if (!meets_password_length_rule(dto.password)) throw AppError::bad_request("Password must be at least 6 characters.");
    db::Store store = store_for(state, cloud);
    auto user = co_await find_account(state, store, dto.email);
    if (user && !user->password.empty()) throw AppError::bad_request(kAlreadyRegistered);
    models::VerifyOtpDto check{.email = dto.email, .otp_code = dto.otp_code, .purpose = std::string(kPurposeRegistration)};
    co_await check_otp_on(state, store, check);
    if (!user) throw AppError::not_found(kNoAccountFound);  // the check's own lookup raced a new row
    std::string token = new_session_token();
    std::string pepper = co_await load_pepper();
    std::string hash = hash_password(dto.password, pepper);
    co_await store.execute(kRegister, db::params(dto.first_name, hash, token, user->id));
    auto registered = co_await store.fetch_optional<UserRow>(kSelectUserById, db::params(user->id));
    if (!registered)
        throw AppError::internal(cloud ? "Failed to fetch registered user from PostgreSQL."
                                       : "Failed to fetch registered user.");
    co_await drop_previous_token(state, user->token, token);

    if (!cloud) {
        co_await record_local_session(state.sqlite_pool, registered->id, token);
        co_return models::AuthResponse{.user = *registered, .token = token, .message = "Account created successfully!"};
    }
    co_await mirror_quietly(state.sqlite_pool, *registered);
    auto copy = co_await local_copy(state.sqlite_pool, dto.email);
    const UserRow& shown = copy ? *copy : *registered;
    co_await record_local_session(state.sqlite_pool, shown.id, token);
    co_return models::AuthResponse{.user = shown, .token = token, .message = "Account created successfully in cloud DB!"};
}

// ---- Password reset

Task<bool> forgot_password(const db::AppState& state, const models::ForgotPasswordDto& dto) {
    auto cloud = co_await wait_for_cloud_pool(state, kCloudPoolWait);
    if (!meets_password_length_rule(dto.new_password))
        throw AppError::bad_request("New password must be at least 6 characters.");
    db::Store store = store_for(state, cloud);
    auto user = co_await find_account(state, store, dto.email);
    if (!user) throw AppError::not_found(kNoAccountWithEmail);
    models::VerifyOtpDto check{.email = dto.email, .otp_code = dto.otp_code, .purpose = std::string(kPurposeForgotPassword)};
    co_await check_otp_on(state, store, check);
    std::string pepper = co_await load_pepper();
    std::string hash = hash_password(dto.new_password, pepper);
    co_await store.execute(kResetPassword, db::params(hash, user->id));
    co_await drop_previous_token(state, user->token, {});
    if (cloud) {
        UserRow updated = *user;
        updated.password = hash;
        updated.otp_code = updated.otp_purpose = updated.otp_expires_at = updated.token = std::nullopt;
        co_await mirror_quietly(state.sqlite_pool, updated);
    } else {
        log()->info("[AUTH] Password reset successfully for {}", dto.email);
    }
    co_return true;
}

// ---- Sign-out

Task<void> logout(const db::AppState& state, std::string token) {
    std::string trimmed(util::trim_white_space(token));
    if (trimmed.empty()) co_return;
    // The token as sent and trimmed: a body token may carry blanks.
    std::vector<std::string> forms{token};
    if (trimmed != token) forms.push_back(trimmed);
    // Rows first, then the set: the middleware re-admits a token only from a row.
    if (auto cloud = co_await db::get_cloud_pool(state)) {
        db::Store store(*cloud);
        for (const std::string& form : forms) co_await execute_ignoring_failure(store, kClearToken, db::params(form));
    }
    db::Store local(state.sqlite_pool);
    for (const std::string& form : forms) {
        co_await execute_ignoring_failure(local, kClearToken, db::params(form));
        co_await execute_ignoring_failure(state.sqlite_pool, kSqliteDeleteSessionOfToken, db::params(form));
    }
    for (const std::string& form : forms) co_await db::remove_session_token(state, form);
}

// ---- User records

Task<models::UserRow> get_local_user_by_id(const db::SqlitePool& pool, std::string_view id) {
    db::Store store(pool);
    auto user = co_await store.fetch_optional<UserRow>(kSelectUserById, db::params(std::string(id)));
    if (!user) throw AppError::not_found("User not found with id: " + std::string(id));
    co_return *user;
}

Task<models::UserRow> create_user(const db::AppState& state, const models::CreateUserMasterDto& dto) {
    std::string id = util::new_uuid_v4();
    if (auto cloud = co_await db::get_cloud_pool(state)) {
        std::string email = util::to_lower(util::trim_white_space(dto.email));
        std::string pepper = co_await load_pepper();
        std::string hash = hash_password(dto.password, pepper);
        db::Store store(*cloud);
        co_return co_await store.fetch_one<UserRow>(kCreateUser, db::params(id, dto.first_name, email, hash));
    }
    auto existing = co_await find_local_user_by_email(state.sqlite_pool, dto.email);
    if (existing && (existing->is_verified || !existing->password.empty()))
        throw AppError::bad_request(kAlreadyRegistered);
    std::string pepper = co_await load_pepper();
    std::string hash = hash_password(dto.password, pepper);
    db::Store local(state.sqlite_pool);
    co_await local.execute(kCreateUser, db::params(id, dto.first_name, dto.email, hash));
    co_return co_await get_local_user_by_id(state.sqlite_pool, id);
}

Task<std::vector<models::UserRow>> list_users(const db::AppState& state) {
    db::Store store = co_await db::Store::from(state);
    co_return co_await store.fetch_all<UserRow>(kListUsers, {});
}

// ---- Invitations and mappings

Task<models::UserMappingRow> invite_user(const db::AppState& state, const models::InviteRequest& dto) {
    std::string link_id = util::new_uuid_v4();
    if (auto cloud = co_await db::get_cloud_pool(state)) {
        db::Store store(*cloud);
        co_return co_await store.fetch_one<models::UserMappingRow>(kInsertMapping,
                                                                   db::params(link_id, dto.user_id, dto.invite_user_id));
    }

    const db::SqlitePool& local = state.sqlite_pool;
    std::string domain = co_await load_placeholder_domain();
    std::string invitee(util::trim_white_space(dto.invite_user_id));
    std::string invited_id = invitee;
    if (invitee.find('@') != std::string::npos) {
        db::SqliteRows found = co_await local.query(std::string(kSqliteSelectUserIdByEmail), db::params(invitee));
        if (!found.empty()) {
            invited_id = db::get<std::string>(found, 0, "id");
        } else {
            invited_id = "usr_" + util::new_uuid_v4();
            co_await execute_ignoring_failure(local, kSqliteInsertInvitedByEmail, db::params(invited_id, invitee));
        }
    }
    co_await execute_ignoring_failure(local, kSqliteInsertInviter, db::params(dto.user_id, dto.user_id + "@" + domain));
    co_await execute_ignoring_failure(local, kSqliteInsertInvitedById, db::params(invited_id, invited_id + "@" + domain));
    db::Store store(local);
    co_await store.execute(kInsertMapping, db::params(link_id, dto.user_id, invited_id));
    db::SqliteRows rows = co_await local.query(std::string(kSqliteSelectMapping), db::params(link_id));
    if (rows.empty()) db::throw_no_rows();
    co_return models::UserMappingRow::from_sqlite_row(rows, 0);
}

Task<std::vector<models::UserMappingDetailRow>> list_user_mappings(const db::AppState& state,
                                                                   std::string_view user_id) {
    db::Store store = co_await db::Store::from(state);
    co_return co_await store.fetch_all<models::UserMappingDetailRow>(kListMappings, db::params(std::string(user_id)));
}

}  // namespace korvi::service::user_service
