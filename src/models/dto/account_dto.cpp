/*
 * Declares how the account and session request bodies map from JSON to struct members. In each
 * type, record() returns a static table and deserialize() hands the body to decode_json, which
 * fetches that table through T::record() and fills a new object. The key strings are the wire
 * names, and their order is also the order of the array form. Decoding checks presence and type
 * only, so an empty string passes as a required text.
 */
#include "models/dto/account_dto.hpp"

namespace korvi::models {

using namespace field_words;

const Record& SendOtpDto::record() {
    // The table must be static because the Record below keeps only a span over it. Each entry is
    // built at compile time, where a member whose type does not suit its kind and presence stops
    // the build.
    static constexpr Field fields[] = {
        field<&SendOtpDto::email>("email", text, required),
        field<&SendOtpDto::purpose>("purpose", text, required),
    };
    static constexpr Record r{"SendOtpDto", fields};
    return r;
}
Decoded<SendOtpDto> SendOtpDto::deserialize(std::string_view body) { return decode_json<SendOtpDto>(body); }

const Record& VerifyOtpDto::record() {
    static constexpr Field fields[] = {
        field<&VerifyOtpDto::email>("email", text, required),
        field<&VerifyOtpDto::otp_code>("otp_code", text, required),
        field<&VerifyOtpDto::purpose>("purpose", text, required),
    };
    static constexpr Record r{"VerifyOtpDto", fields};
    return r;
}
Decoded<VerifyOtpDto> VerifyOtpDto::deserialize(std::string_view body) { return decode_json<VerifyOtpDto>(body); }

// An array body has to list first_name, email, password and otp_code in this order. All four are
// strings, so a swapped pair would decode without a fault.
const Record& RegisterUserDto::record() {
    static constexpr Field fields[] = {
        field<&RegisterUserDto::first_name>("first_name", text, required),
        field<&RegisterUserDto::email>("email", text, required),
        field<&RegisterUserDto::password>("password", text, required),
        field<&RegisterUserDto::otp_code>("otp_code", text, required),
    };
    static constexpr Record r{"RegisterUserDto", fields};
    return r;
}
Decoded<RegisterUserDto> RegisterUserDto::deserialize(std::string_view body) {
    return decode_json<RegisterUserDto>(body);
}

// The third key is new_password; a body that sends "password" has it skipped as unknown and then
// fails for the missing field.
const Record& ForgotPasswordDto::record() {
    static constexpr Field fields[] = {
        field<&ForgotPasswordDto::email>("email", text, required),
        field<&ForgotPasswordDto::otp_code>("otp_code", text, required),
        field<&ForgotPasswordDto::new_password>("new_password", text, required),
    };
    static constexpr Record r{"ForgotPasswordDto", fields};
    return r;
}
Decoded<ForgotPasswordDto> ForgotPasswordDto::deserialize(std::string_view body) {
    return decode_json<ForgotPasswordDto>(body);
}

// Like RegisterUserDto but without otp_code, which would be skipped as an unknown key if sent.
const Record& CreateUserMasterDto::record() {
    static constexpr Field fields[] = {
        field<&CreateUserMasterDto::first_name>("first_name", text, required),
        field<&CreateUserMasterDto::email>("email", text, required),
        field<&CreateUserMasterDto::password>("password", text, required),
    };
    static constexpr Record r{"CreateUserMasterDto", fields};
    return r;
}
Decoded<CreateUserMasterDto> CreateUserMasterDto::deserialize(std::string_view body) {
    return decode_json<CreateUserMasterDto>(body);
}

// With neither password nor otp_code, or with both, decoding still succeeds. The array form needs
// all three places: `["a"]` fails with "invalid length 1", whereas `["a",null,"123"]` leaves
// password empty.
const Record& LoginDto::record() {
    static constexpr Field fields[] = {
        field<&LoginDto::email>("email", text, required),
        field<&LoginDto::password>("password", text, optional),
        field<&LoginDto::otp_code>("otp_code", text, optional),
    };
    static constexpr Record r{"LoginDto", fields};
    return r;
}
Decoded<LoginDto> LoginDto::deserialize(std::string_view body) { return decode_json<LoginDto>(body); }

const Record& InviteRequest::record() {
    static constexpr Field fields[] = {
        field<&InviteRequest::user_id>("user_id", text, required),
        field<&InviteRequest::invite_user_id>("invite_user_id", text, required),
    };
    static constexpr Record r{"InviteRequest", fields};
    return r;
}
Decoded<InviteRequest> InviteRequest::deserialize(std::string_view body) { return decode_json<InviteRequest>(body); }

// `{}` and `{"token":null}` both leave token empty, but `[]` is refused, as the field has no
// array-form default. An entirely empty body is a fault too, so a caller that allows one must
// handle it before decoding.
const Record& LogoutRequest::record() {
    static constexpr Field fields[] = {
        field<&LogoutRequest::token>("token", text, optional),
    };
    static constexpr Record r{"LogoutRequest", fields};
    return r;
}
Decoded<LogoutRequest> LogoutRequest::deserialize(std::string_view body) { return decode_json<LogoutRequest>(body); }

}  // namespace korvi::models
