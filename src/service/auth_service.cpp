#include "service/auth_service.hpp"

#include "config/app_config.hpp"
#include "db/store.hpp"
#include "error/app_error.hpp"
#include "service/otp.hpp"
#include "service/otp_reachability.hpp"
#include "service/password_hash.hpp"
#include "service/session_service.hpp"
#include "service/session_token.hpp"
#include "service/user_service.hpp"
#include "utils/background.hpp"
#include "utils/email/email.hpp"
#include "utils/log.hpp"
#include "utils/settings.hpp"
#include "utils/text.hpp"
#include "utils/uuid.hpp"

#include <boost/asio/this_coro.hpp>

#include <optional>

namespace korvi::service::auth_service {
namespace {

using models::UserRow;
namespace users = user_service;

// ---- Statements: the PostgreSQL and the SQLite form of one step side by side.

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

// The first code sign-in verifies the account. A password stored before was
// set by someone who never proved the address (a user record made for it):
// it is dropped, and the address's owner sets one through a reset.
constexpr db::Statement kConsumeLoginCode{
    .postgres = "UPDATE tbl_user_master SET otp_code = NULL, otp_purpose = NULL, otp_expires_at = NULL, "
                "password = CASE WHEN is_verified THEN password ELSE '' END, is_verified = TRUE WHERE id = $1",
    .sqlite = "UPDATE tbl_user_master SET otp_code = NULL, otp_purpose = NULL, otp_expires_at = NULL, "
              "password = CASE WHEN is_verified THEN password ELSE '' END, is_verified = 1 WHERE id = ?"};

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

// A reset also ends the account's session. Its code proved the address, so
// the account is verified and the new password signs in.
constexpr db::Statement kResetPassword{
    .postgres = "UPDATE tbl_user_master SET password = $1, otp_code = NULL, otp_purpose = NULL, "
                "otp_expires_at = NULL, token = NULL, is_verified = TRUE WHERE id = $2",
    .sqlite = "UPDATE tbl_user_master SET password = ?, otp_code = NULL, otp_purpose = NULL, "
              "otp_expires_at = NULL, token = NULL, is_verified = 1 WHERE id = ?"};

// ---- Texts of the replies.

constexpr const char* kInvalidAddress = "Please enter a valid email address.";
constexpr const char* kWaitForCode = "Please wait before requesting another code.";
constexpr const char* kNoActiveCode = "No active OTP found. Please click Send OTP first.";
constexpr const char* kNoAccountRegistered = "No account registered with this email.";
constexpr const char* kNoAccountFound = "No account found for this email.";
constexpr const char* kNoAccountWithEmail = "No account found with this email.";
constexpr const char* kAlreadyRegistered = "This email address is already registered. Please sign in.";

std::shared_ptr<spdlog::logger> log() { return util::module_logger(kLogTarget); }

// The pepper setting as it stands; the hashing refuses a missing or malformed one.
Task<std::string> load_pepper() {
    auto pepper = co_await util::load_setting(kPepperSetting.data());
    co_return pepper.value_or("");
}

// ---- The code check, the same for both stores.

enum class CodeForm { cloud, local };

bool code_expired(const UserRow& user, CodeForm form, SystemTime now) {
    if (!user.otp_expires_at) return false;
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

// The first check that fails decides. A code checked past its budgets, or
// guessed at five times, reads as no code at all. A wrong code counts as a
// guess against the code and the budgets. Nothing here suspends, so parallel
// guesses on one worker cannot slip past a count.
CodeCheck check_code(const std::optional<UserRow>& found, const models::VerifyOtpDto& dto, CodeForm form,
                     std::string_view client, const config::OtpLimits& limits) {
    if (!found) return {AppError::not_found(kNoAccountFound)};
    const UserRow& user = *found;
    const SystemTime now = otp_now();
    const std::string expiry = user.otp_expires_at.value_or("");
    if (!user.otp_code || otp_failures().is_void(user.id, *user.otp_code, expiry) ||
        !otp_budgets().checks_allowed(user.id, client, limits, now))
        return {AppError::bad_request(kNoActiveCode)};
    if (user.otp_purpose.value_or("") != dto.purpose)
        return {AppError::bad_request("OTP purpose mismatch. Please request a new code.")};
    if (code_expired(user, form, now)) return {AppError::bad_request("OTP has expired. Please request a new code.")};
    bool same = form == CodeForm::cloud
                    ? constant_time_equals(*user.otp_code, dto.otp_code)
                    : constant_time_equals(util::trim_white_space(*user.otp_code), util::trim_white_space(dto.otp_code));
    if (same) return {};
    otp_budgets().record_failure(user.id, client, now);
    bool voided = otp_failures().record_failure(user.id, *user.otp_code, expiry, now);
    return {AppError::bad_request("Invalid OTP code. Please try again."), voided};
}

// Checks the code against the account the store finds for the address (on the
// cloud as sent, locally trimmed); throws the refusal. A voided code is also
// dropped from its row.
Task<void> enforce_code(const db::Store& store, const models::VerifyOtpDto& dto, std::string_view client) {
    auto found = co_await users::find_account(store, dto.email);
    config::AppConfig config = co_await util::load_config();
    CodeCheck check =
        check_code(found, dto, store.is_cloud() ? CodeForm::cloud : CodeForm::local, client, config.otp_limits);
    if (check.voided) co_await db::execute_ignoring_failure(store, kVoidCode, db::params(found->id, *found->otp_code));
    if (check.refusal) throw *check.refusal;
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
    auto setting = co_await util::load_setting(kReachabilitySetting.data());
    auto addresses = parse_reachability_addrs(setting);
    if (!addresses) co_return;
    if (!co_await any_reachable(std::move(*addresses), std::chrono::milliseconds(600)))
        throw AppError::bad_request(
            "No internet connection detected. Please check your internet connection and try again.");
}

// Steps of sign-in shared by both stores, up to the code or password check.
// True for a code sign-in.
bool check_sign_in_allowed(const std::optional<UserRow>& user, const models::LoginDto& dto,
                           std::string_view pepper) {
    if (!user) throw AppError::not_found(kNoAccountRegistered);
    if (!user->is_active) throw AppError::bad_request("This account has been disabled.");
    bool code_given = dto.otp_code && !util::is_blank(*dto.otp_code);
    if (!code_given && !user->is_verified) throw AppError::bad_request("Please verify your account first via OTP.");
    if (code_given) return true;
    if (!dto.password) throw AppError::bad_request("Please provide password or OTP code.");
    if (user->password.empty())
        throw AppError::bad_request(
            "No password is set for this invited account. Please sign in using Email OTP or register to set a "
            "password.");
    if (util::is_blank(*dto.password)) throw AppError::bad_request("Incorrect password. Please try again.");
    std::string_view unquoted = user->password;
    while (!unquoted.empty() && unquoted.front() == '\'') unquoted.remove_prefix(1);
    while (!unquoted.empty() && unquoted.back() == '\'') unquoted.remove_suffix(1);
    if (!verify_password(user->password, *dto.password, pepper) && !verify_password(unquoted, *dto.password, pepper))
        throw AppError::bad_request("Incorrect password. Please try again.");
    return false;
}

bool stored_as_plain_text(const UserRow& user) { return !user.password.starts_with(kPasswordHashTag); }

// The local copy of a cloud account, read with the address as sent; a failed
// read counts as none.
Task<std::optional<UserRow>> local_copy(const db::SqlitePool& pool, const std::string& email) {
    try {
        db::Store store(pool);
        co_return co_await users::find_account_as_sent(store, email);
    } catch (const AppError&) {
        co_return std::nullopt;
    }
}

// After a sign-in or registration: the local session row, and on the cloud
// the local copy of the account, whose row is the one shown.
Task<UserRow> settle_session(const db::AppState& state, bool cloud, const UserRow& account, const std::string& email,
                             const std::string& token) {
    if (!cloud) {
        co_await session_service::record_local_session(state, account.id, token);
        co_return account;
    }
    co_await users::mirror_quietly(state.sqlite_pool, account);
    auto copy = co_await local_copy(state.sqlite_pool, email);
    UserRow shown = copy ? std::move(*copy) : account;
    co_await session_service::record_local_session(state, shown.id, token);
    co_return shown;
}

}  // namespace

// ---- One-time codes

// A false -Wmismatched-new-delete of g++ 12 on this coroutine's own frame:
// Asio's awaitable frames come from its own malloc-backed operator new and go
// back through free, but once both are inlined g++ takes the frame for one of
// plain new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<models::OtpSendResponse> send_otp(const db::AppState& state, const models::SendOtpDto& dto,
                                       std::string_view client) {
    db::Store store = co_await db::Store::from(state, db::kCloudPoolWait);
    const bool cloud = store.is_cloud();
    if (!acceptable_code_address(dto.email)) throw AppError::bad_request(kInvalidAddress);
    config::AppConfig config = co_await util::load_config();
    const SystemTime now = otp_now();
    std::string code = new_otp_code();
    std::string expiry = otp_expiry_text(now, config.email.otp_expiry_minutes);

    auto user = co_await users::find_account(store, dto.email);
    bool registration = dto.purpose == kPurposeRegistration;
    if (registration && user && !user->password.empty()) throw AppError::bad_request(kAlreadyRegistered);
    if (!registration && !user) throw AppError::not_found(kNoAccountRegistered);
    UserRow stored;
    if (user) {
        stored = *user;
    } else {
        stored.id = util::new_uuid_v4();
        stored.email = dto.email;
        stored.is_active = true;
    }
    if (!otp_budgets().try_issue(stored.id, client, config.otp_limits, now)) throw AppError::bad_request(kWaitForCode);
    if (user) {
        co_await store.execute(kSetCode, db::params(code, dto.purpose, expiry, user->id));
    } else {
        co_await store.execute(kInsertCodeAccount, db::params(stored.id, dto.email, code, dto.purpose, expiry));
    }
    if (cloud) {
        stored.otp_code = code;
        stored.otp_purpose = dto.purpose;
        stored.otp_expires_at = expiry;
        co_await users::mirror_quietly(state.sqlite_pool, stored);
    }

    co_await require_reachable_network();
    auto executor = co_await boost::asio::this_coro::executor;
    util::spawn_background(executor, kLogTarget, "OTP mail task",
                           send_otp_mail_task(cloud, dto.email, code, dto.purpose, config.email));
    const char* prefix = cloud ? "[CLOUD POSTGRES AUTH]" : "[AUTH]";
    models::OtpSendResponse reply{
        .success = true, .message = "Verification code sent to " + dto.email, .demo_otp = std::nullopt};
    if (config.email.otp_dev_mode) {
        log()->info("{} [DEV MODE] OTP generated for {} ({})", prefix, dto.email, dto.purpose);
        reply.demo_otp = code;
    } else {
        log()->info("{} Verification OTP generated and dispatched for {} ({})", prefix, dto.email, dto.purpose);
    }
    co_return reply;
}
#pragma GCC diagnostic pop

Task<bool> verify_otp(const db::AppState& state, const models::VerifyOtpDto& dto, std::string_view client) {
    db::Store store = co_await db::Store::from(state, db::kCloudPoolWait);
    co_await enforce_code(store, dto, client);
    co_return true;
}

// ---- Sign-in

Task<models::AuthResponse> login(const db::AppState& state, const models::LoginDto& dto, std::string_view client) {
    db::Store store = co_await db::Store::from(state, db::kCloudPoolWait);
    const bool cloud = store.is_cloud();
    auto user = co_await users::find_account(store, dto.email);
    std::string pepper = co_await load_pepper();
    bool by_code = check_sign_in_allowed(user, dto, pepper);
    UserRow account = *user;
    if (by_code) {
        models::VerifyOtpDto check{.email = dto.email, .otp_code = *dto.otp_code, .purpose = std::string(kPurposeLogin)};
        co_await enforce_code(store, check, client);
        co_await store.execute(kConsumeLoginCode, db::params(account.id));
        account.otp_code = account.otp_purpose = account.otp_expires_at = std::nullopt;
        if (!account.is_verified) account.password.clear();
        account.is_verified = true;
    } else if (stored_as_plain_text(account)) {
        std::string rehashed = hash_password(*dto.password, pepper);
        co_await db::execute_ignoring_failure(store, kSetPassword, db::params(rehashed, account.id));
        account.password = rehashed;
    }
    std::string token = new_session_token();
    co_await store.execute(kSetToken, db::params(token, account.id));
    co_await session_service::replace_token(state, user->token, token);
    account.token = token;

    // Locally the reply shows the row as it was found.
    const UserRow& signed_in = cloud ? account : *user;
    UserRow shown = co_await settle_session(state, cloud, signed_in, dto.email, token);
    models::AuthResponse reply{.user = std::move(shown),
                               .token = token,
                               .message = cloud ? "Signed in successfully via cloud DB!" : "Signed in successfully!"};
    co_return reply;
}

// ---- Registration

Task<models::AuthResponse> register_user(const db::AppState& state, const models::RegisterUserDto& dto,
                                         std::string_view client) {
    db::Store store = co_await db::Store::from(state, db::kCloudPoolWait);
    const bool cloud = store.is_cloud();
    if (!meets_password_length_rule(dto.password)) throw AppError::bad_request("Password must be at least 6 characters.");
    auto user = co_await users::find_account(store, dto.email);
    if (user && !user->password.empty()) throw AppError::bad_request(kAlreadyRegistered);
    models::VerifyOtpDto check{.email = dto.email, .otp_code = dto.otp_code, .purpose = std::string(kPurposeRegistration)};
    co_await enforce_code(store, check, client);
    if (!user) throw AppError::not_found(kNoAccountFound);  // the check's own lookup raced a new row
    std::string token = new_session_token();
    std::string pepper = co_await load_pepper();
    std::string hash = hash_password(dto.password, pepper);
    co_await store.execute(kRegister, db::params(dto.first_name, hash, token, user->id));
    auto registered = co_await users::find_account_by_id(store, user->id);
    if (!registered)
        throw AppError::internal(cloud ? "Failed to fetch registered user from PostgreSQL."
                                       : "Failed to fetch registered user.");
    co_await session_service::replace_token(state, user->token, token);

    UserRow shown = co_await settle_session(state, cloud, *registered, dto.email, token);
    models::AuthResponse reply{
        .user = std::move(shown),
        .token = token,
        .message = cloud ? "Account created successfully in cloud DB!" : "Account created successfully!"};
    co_return reply;
}

// ---- Password reset

Task<bool> forgot_password(const db::AppState& state, const models::ForgotPasswordDto& dto, std::string_view client) {
    db::Store store = co_await db::Store::from(state, db::kCloudPoolWait);
    const bool cloud = store.is_cloud();
    if (!meets_password_length_rule(dto.new_password))
        throw AppError::bad_request("New password must be at least 6 characters.");
    auto user = co_await users::find_account(store, dto.email);
    if (!user) throw AppError::not_found(kNoAccountWithEmail);
    models::VerifyOtpDto check{.email = dto.email, .otp_code = dto.otp_code, .purpose = std::string(kPurposeForgotPassword)};
    co_await enforce_code(store, check, client);
    std::string pepper = co_await load_pepper();
    std::string hash = hash_password(dto.new_password, pepper);
    co_await store.execute(kResetPassword, db::params(hash, user->id));
    co_await session_service::drop_token(state, user->token);
    if (cloud) {
        UserRow updated = *user;
        updated.password = hash;
        updated.is_verified = true;
        updated.otp_code = updated.otp_purpose = updated.otp_expires_at = updated.token = std::nullopt;
        co_await users::mirror_quietly(state.sqlite_pool, updated);
    } else {
        log()->info("[AUTH] Password reset successfully for {}", dto.email);
    }
    co_return true;
}

// ---- Sign-out

Task<void> logout(const db::AppState& state, std::string token) {
    co_await session_service::end_session(state, std::move(token));
}

}  // namespace korvi::service::auth_service
