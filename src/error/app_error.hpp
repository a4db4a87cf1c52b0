#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace korvi {

// The one error type behind every route. Operations throw it; the router turns
// it into the reply with http::error_response.
class AppError : public std::exception {
public:
    enum class Kind {
        DatabaseError,
        NotFoundError,
        ValidationError,
        BadRequest,
        SyncError,
        InternalError,
        Forbidden,
    };

    AppError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    static AppError database(std::string m) { return {Kind::DatabaseError, std::move(m)}; }
    static AppError not_found(std::string m) { return {Kind::NotFoundError, std::move(m)}; }
    static AppError validation(std::string m) { return {Kind::ValidationError, std::move(m)}; }
    static AppError bad_request(std::string m) { return {Kind::BadRequest, std::move(m)}; }
    static AppError sync(std::string m) { return {Kind::SyncError, std::move(m)}; }
    static AppError internal(std::string m) { return {Kind::InternalError, std::move(m)}; }
    static AppError forbidden(std::string m) { return {Kind::Forbidden, std::move(m)}; }

    // A failure of the database layer, already worded by the pool or row reader
    // ("error returned from database: ...", "no rows returned by ...").
    static AppError from_database_error(std::string description) {
        return database(std::move(description));
    }

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    Kind kind_;
    std::string message_;
};

namespace error {

std::string_view variant_name(AppError::Kind kind);
int status_code(AppError::Kind kind);
// "Not found: <message>"
std::string fmt_display(const AppError& e);
// NotFoundError("<escaped message>")
std::string fmt_debug(const AppError& e);
// {"message":M,"type":V}
std::string to_json_value(const AppError& e);
// {"error":{"message":M,"type":V},"message":M}
std::string response_body(const AppError& e);
// What a caught failure says in a log line: an AppError in its debug form,
// another exception's what(), else "unknown error".
std::string describe_failure(std::exception_ptr failure);

}  // namespace error
}  // namespace korvi
