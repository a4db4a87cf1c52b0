#include "router/user_router.hpp"

#include "http/extract.hpp"
#include "models/dto/account_dto.hpp"
#include "router/auth_middleware.hpp"
#include "router/route_support.hpp"
#include "service/auth_service.hpp"
#include "service/user_service.hpp"

#include <string>

namespace korvi::router::user_router {
namespace {

namespace auth = service::auth_service;
namespace us = service::user_service;
using http::Request;
using http::Response;

// The code operations take the client's address: new codes and failed checks
// are budgeted per account and address.
template <class Dto, auto Operation>
auto from_client(const db::AppState& state, Request& req, const Dto& dto) {
    // Operation is a template argument, so an instantiation is a plain function that json_route
    // can take. The service's awaitable is returned as it is, with no coroutine frame added.
    return Operation(state, dto, req.peer_address);
}

// The token a sign-out ends: the one the headers carry (the middleware's
// reading), else the body's token as sent.
std::string logout_token(const Request& req, const std::optional<models::LogoutRequest>& body) {
    // A header token wins even when the body names another one. An empty result means that neither
    // place held a token.
    if (auto token = auth_middleware::extract_token(req.headers)) return *token;
    return body && body->token ? *body->token : std::string();
}

Reply logout(const db::AppState& state, Request& req) {
    // Two levels: the outer result holds a refusal, the inner optional is empty when the request
    // brought no body.
    auto body = http::optional_json_body<models::LogoutRequest>(req);
    if (!body) co_return std::move(body.refusal());
    std::string token = logout_token(req, *body);
    // Without a token there is no session to end, and the reply is the same success.
    if (!token.empty()) co_await auth::logout(state, std::move(token));
    co_return Response::json(R"({"message":"Logged out successfully","status":true})");
}

Reply current_user(const db::AppState&, Request& req) {
    // The pointer is null when the request carries no signed-in user; the answer is then a 401 and
    // not an empty record.
    if (const auto* user = signed_in_user(req)) co_return json_reply(*user);
    co_return Response::json(
        R"({"error":"Unauthorized","message":"Valid Bearer token required to retrieve current user.","status":false})",
        401);
}

boost::asio::awaitable<models::UserMappingRow> invite(const db::AppState& state, Request& req,
                                                      models::InviteRequest& dto) {
    // Overwritten before the service sees the dto, so invite_user works with the resolved id and
    // not with the one in the body.
    dto.user_id = acting_user_id(req, dto.user_id);
    co_return co_await us::invite_user(state, dto);
}

boost::asio::awaitable<std::vector<models::UserMappingDetailRow>> mappings(const db::AppState& state, Request& req,
                                                                           std::string& user_id) {
    // The path's id is a claim as well: the list is made for the id that acting_user_id returns.
    co_return co_await us::list_user_mappings(state, acting_user_id(req, user_id));
}

}  // namespace

http::Router auth_routes(db::AppState state) {
    http::Router r;
    r.post("/auth/send-otp", json_route<models::SendOtpDto>(state, from_client<models::SendOtpDto, auth::send_otp>));
    r.post("/auth/verify-otp",
           json_route<models::VerifyOtpDto>(state, from_client<models::VerifyOtpDto, auth::verify_otp>));
    r.post("/auth/register",
           json_route<models::RegisterUserDto>(state, from_client<models::RegisterUserDto, auth::register_user>));
    r.post("/auth/login", json_route<models::LoginDto>(state, from_client<models::LoginDto, auth::login>));
    r.post("/auth/forgot-password",
           json_route<models::ForgotPasswordDto>(state, from_client<models::ForgotPasswordDto, auth::forgot_password>));
    r.post("/auth/logout", plain_route(state, logout));
    r.get("/auth/me", plain_route(state, current_user));
    return r;
}

http::Router user_routes(db::AppState state) {
    http::Router r;
    r.post("/users", json_route<models::CreateUserMasterDto>(state, us::create_user));
    r.get("/users", plain_route(state, us::list_users));
    r.post("/users/invite", json_route<models::InviteRequest>(state, invite));
    // The name given to path_route must match the placeholder in the pattern.
    r.get("/users/{user_id}/mappings", path_route(state, "user_id", mappings));
    return r;
}

}  // namespace korvi::router::user_router
