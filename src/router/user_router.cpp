#include "router/user_router.hpp"

#include "error/app_error.hpp"
#include "http/extract.hpp"
#include "json/writer.hpp"
#include "models/dto/account_dto.hpp"
#include "router/auth_middleware.hpp"
#include "service/user_service.hpp"

#include <string>
#include <string_view>

namespace korvi::router::user_router {
namespace {

namespace us = service::user_service;
using http::Request;
using http::Response;
using Reply = boost::asio::awaitable<Response>;

template <class T>
Response json_reply(const T& value) {
    return Response::json(json::to_string(value));
}

// A route that decodes its JSON body into Dto and replies op(state, dto) as JSON.
template <class Dto, class Op>
http::Handler json_route(const db::AppState& state, Op op) {
    return [state, op](Request& req) -> Reply {
        auto body = http::json_body<Dto>(req);
        if (!body) co_return std::move(body.refusal());
        co_return json_reply(co_await op(state, *body));
    };
}

// Sign-in and registration hand their new token to the token set.
template <class Dto, auto Operation>
boost::asio::awaitable<models::AuthResponse> signing_in(const db::AppState& state, const Dto& dto) {
    models::AuthResponse reply = co_await Operation(state, dto);
    co_await db::add_session_token(state, reply.token);
    co_return reply;
}

// The token a sign-out ends: the one the headers carry (the middleware's
// reading), else the body's token as sent.
std::string logout_token(const Request& req, const std::optional<models::LogoutRequest>& body) {
    if (auto token = auth_middleware::extract_token(req.headers)) return *token;
    return body && body->token ? *body->token : std::string();
}

// The "/users" routes act for the signed-in user only.
void require_acting_user(const Request& req, std::string_view user_id) {
    auto user = auth_middleware::get_authenticated_user(req);
    if (!user || user->id != user_id)
        throw AppError::forbidden("You can only act on behalf of the signed-in user.");
}

}  // namespace

http::Router auth_routes(db::AppState state) {
    http::Router r;
    r.post("/auth/send-otp", json_route<models::SendOtpDto>(state, us::send_otp));
    r.post("/auth/verify-otp", json_route<models::VerifyOtpDto>(state, us::verify_otp));
    r.post("/auth/register",
           json_route<models::RegisterUserDto>(state, signing_in<models::RegisterUserDto, us::register_user>));
    r.post("/auth/login", json_route<models::LoginDto>(state, signing_in<models::LoginDto, us::login>));
    r.post("/auth/forgot-password", json_route<models::ForgotPasswordDto>(state, us::forgot_password));
    r.post("/auth/logout", [state](Request& req) -> Reply {
        auto body = http::optional_json_body<models::LogoutRequest>(req);
        if (!body) co_return std::move(body.refusal());
        std::string token = logout_token(req, *body);
        if (!token.empty()) co_await us::logout(state, std::move(token));
        co_return Response::json(R"({"message":"Logged out successfully","status":true})");
    });
    r.get("/auth/me", [](Request& req) -> Reply {
        if (auto user = auth_middleware::get_authenticated_user(req)) co_return json_reply(*user);
        co_return Response::json(
            R"({"error":"Unauthorized","message":"Valid Bearer token required to retrieve current user.","status":false})",
            401);
    });
    return r;
}

http::Router user_routes(db::AppState state) {
    http::Router r;
    r.post("/users", json_route<models::CreateUserMasterDto>(state, us::create_user));
    r.get("/users", [state](Request&) -> Reply { co_return json_reply(co_await us::list_users(state)); });
    r.post("/users/invite", [state](Request& req) -> Reply {
        auto body = http::json_body<models::InviteRequest>(req);
        if (!body) co_return std::move(body.refusal());
        require_acting_user(req, body->user_id);
        co_return json_reply(co_await us::invite_user(state, *body));
    });
    r.get("/users/{user_id}/mappings", [state](Request& req) -> Reply {
        std::string user_id(req.path_param("user_id"));
        require_acting_user(req, user_id);
        co_return json_reply(co_await us::list_user_mappings(state, user_id));
    });
    return r;
}

}  // namespace korvi::router::user_router
