#pragma once

#include "db/app_state.hpp"
#include "db/postgres_pool.hpp"
#include "db/sqlite_pool.hpp"
#include "models/dto/account_dto.hpp"
#include "models/replies/auth_response.hpp"
#include "models/replies/otp_send_response.hpp"
#include "models/rows/user_mapping_detail_row.hpp"
#include "models/rows/user_mapping_row.hpp"
#include "models/rows/user_row.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Accounts and sessions: codes, registration, sign-in, reset, sign-out, users.
// Every operation throws AppError; none sees HTTP types.
namespace korvi::service::user_service {

template <class T>
using Task = boost::asio::awaitable<T>;

// The wait of the sign-in family for a cloud pool that may still be connecting.
inline constexpr std::chrono::nanoseconds kCloudPoolWait = std::chrono::milliseconds(3500);
inline constexpr std::chrono::milliseconds kCloudPoolPoll{80};

// The pool as soon as the slot holds one; none at once without a configured
// PostgreSQL URL, else none after the deadline.
Task<std::optional<db::PgPool>> wait_for_cloud_pool(const db::AppState& state,
                                                    std::chrono::nanoseconds deadline);

Task<models::OtpSendResponse> send_otp(const db::AppState& state, const models::SendOtpDto& dto);
Task<bool> verify_otp(const db::AppState& state, const models::VerifyOtpDto& dto);
Task<bool> check_local_otp(const db::SqlitePool& pool, const models::VerifyOtpDto& dto);

Task<models::AuthResponse> login(const db::AppState& state, const models::LoginDto& dto);
// ("register" is a C++ keyword.)
Task<models::AuthResponse> register_user(const db::AppState& state, const models::RegisterUserDto& dto);
Task<bool> forgot_password(const db::AppState& state, const models::ForgotPasswordDto& dto);
// Ends the session of this token in the set and in both stores.
Task<void> logout(const db::AppState& state, std::string token);

Task<models::UserRow> create_user(const db::AppState& state, const models::CreateUserMasterDto& dto);
Task<std::vector<models::UserRow>> list_users(const db::AppState& state);
Task<models::UserRow> get_local_user_by_id(const db::SqlitePool& pool, std::string_view id);
Task<models::UserMappingRow> invite_user(const db::AppState& state, const models::InviteRequest& dto);
Task<std::vector<models::UserMappingDetailRow>> list_user_mappings(const db::AppState& state,
                                                                   std::string_view user_id);

// The local account for an e-mail: trimmed, ASCII letter case ignored.
Task<std::optional<models::UserRow>> find_local_user_by_email(const db::SqlitePool& pool,
                                                              std::string_view email);
// Copies a row just written to the cloud into the local store (matched by
// e-mail, else by id).
Task<void> mirror_user_to_local(const db::SqlitePool& pool, const models::UserRow& row);
// Replaces the installation's session row; failures are ignored.
Task<void> record_local_session(const db::SqlitePool& pool, std::string_view user_id,
                                std::string_view token);

}  // namespace korvi::service::user_service
