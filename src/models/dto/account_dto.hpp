/*
 * Plain structs for the account and session bodies, each paired with a static record() that
 * describes its fields and a static deserialize() that decodes a body through that description. A
 * required member is a plain string and an optional one a std::optional, which the field tables
 * enforce at compile time. A new member therefore needs a table entry as well, or decoding leaves
 * it at its initial value.
 */
#pragma once

#include "models/decode.hpp"

#include <optional>
#include <string>
#include <string_view>

// Request bodies of the account and session routes.
namespace korvi::models {

struct SendOtpDto {
    std::string email;
    std::string purpose;

    static const Record& record();
    static Decoded<SendOtpDto> deserialize(std::string_view body);
};

struct VerifyOtpDto {
    std::string email;
    std::string otp_code;
    std::string purpose;

    static const Record& record();
    static Decoded<VerifyOtpDto> deserialize(std::string_view body);
};

struct RegisterUserDto {
    std::string first_name;
    std::string email;
    std::string password;
    // Must be present in the body, unlike the otp_code of LoginDto.
    std::string otp_code;

    static const Record& record();
    static Decoded<RegisterUserDto> deserialize(std::string_view body);
};

struct ForgotPasswordDto {
    std::string email;
    std::string otp_code;
    std::string new_password;

    static const Record& record();
    static Decoded<ForgotPasswordDto> deserialize(std::string_view body);
};

struct CreateUserMasterDto {
    std::string first_name;
    std::string email;
    std::string password;

    static const Record& record();
    static Decoded<CreateUserMasterDto> deserialize(std::string_view body);
};

// A sign-in carries a password or a one-time code; the route decides which.
struct LoginDto {
    std::string email;
    // Empty when the key is absent or null; an empty JSON string still counts as a value.
    std::optional<std::string> password;
    std::optional<std::string> otp_code;

    static const Record& record();
    static Decoded<LoginDto> deserialize(std::string_view body);
};

struct InviteRequest {
    std::string user_id;
    std::string invite_user_id;

    static const Record& record();
    static Decoded<InviteRequest> deserialize(std::string_view body);
};

// The optional body of sign-out.
struct LogoutRequest {
    std::optional<std::string> token;

    static const Record& record();
    static Decoded<LogoutRequest> deserialize(std::string_view body);
};

}  // namespace korvi::models
