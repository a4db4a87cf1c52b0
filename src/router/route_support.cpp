/*
 * Decides for whom a request acts, from the AuthenticatedUser stored in its extensions. Both
 * public forms of the rule go through acting_user_id, so they accept and refuse the same names.
 */
#include "router/route_support.hpp"

#include "error/app_error.hpp"
#include "utils/text.hpp"

namespace korvi::router {
namespace {

// The id a client's default value sends for "whoever is signed in".
constexpr std::string_view kFallbackUserId = "usr_default";

}  // namespace

const models::AuthenticatedUser* signed_in_user(const http::Request& req) {
    return req.extensions.get<models::AuthenticatedUser>();
}

std::string acting_user_id(const http::Request& req, std::optional<std::string_view> given, EmailAccepted email) {
    const models::AuthenticatedUser* user = signed_in_user(req);
    if (user) {
        std::string_view named = given ? util::trim_white_space(*given) : std::string_view{};
        // For the signed-in user "u1", the names "", "  usr_default " and "u1" pass, while "U1"
        // does not: ids are compared by exact case, unlike e-mails.
        if (named.empty() || named == kFallbackUserId || named == user->id) return user->id;
        if (email == EmailAccepted::yes && util::to_lower(named) == util::to_lower(util::trim_white_space(user->email)))
            return user->id;
    }
    throw AppError::forbidden("You can only act on behalf of the signed-in user.");
}

service::workspace_access::Caller acting_caller(const http::Request& req, std::optional<std::string_view> given,
                                                EmailAccepted email) {
    // Called for its throw; the id is dropped. Once it returns, a signed-in user exists, which
    // makes the dereference below valid.
    acting_user_id(req, given, email);
    return service::workspace_access::Caller::of(*signed_in_user(req));
}

}  // namespace korvi::router
