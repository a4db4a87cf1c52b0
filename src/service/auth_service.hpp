#pragma once

#include "db/app_state.hpp"
#include "models/dto/account_dto.hpp"
#include "models/replies/auth_response.hpp"
#include "models/replies/otp_send_response.hpp"
#include "utils/task.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

// Codes, registration, sign-in, password reset and sign-out. Every operation
// throws AppError; none sees HTTP types. `client` is the address the request
// came from: new codes and failed code checks are budgeted per account and
// client address.
namespace korvi::service::auth_service {

inline constexpr const char* kLogTarget = "app_lib::service::user_service";

// New codes are budgeted per account and client address, and per account.
Task<models::OtpSendResponse> send_otp(const db::AppState& state, const models::SendOtpDto& dto,
                                       std::string_view client);
Task<bool> verify_otp(const db::AppState& state, const models::VerifyOtpDto& dto, std::string_view client);

// Sign-in and registration start a session: the new token replaces the
// account's previous one in the token set.
Task<models::AuthResponse> login(const db::AppState& state, const models::LoginDto& dto, std::string_view client);
// ("register" is a C++ keyword.)
Task<models::AuthResponse> register_user(const db::AppState& state, const models::RegisterUserDto& dto,
                                         std::string_view client);
Task<bool> forgot_password(const db::AppState& state, const models::ForgotPasswordDto& dto, std::string_view client);
// Ends the session of this token in the set and in both stores.
Task<void> logout(const db::AppState& state, std::string token);

}  // namespace korvi::service::auth_service
