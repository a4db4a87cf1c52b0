#pragma once

#include "db/app_state.hpp"
#include "http/extract.hpp"
#include "http/handler.hpp"
#include "json/writer.hpp"
#include "models/replies/authenticated_user.hpp"
#include "service/workspace_access.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

// What every feature's route table is written with. A route is one line:
//
//   r.post("/things", json_route<models::ThingDto>(state, thing_service::create));
//
// The operation is a service function op(state, input) returning an awaitable
// value that is written as JSON (an http::Response is passed on as it is).
// Where the route has to look at the request first (the signed-in user, a
// path parameter beside a body), op takes it in the middle:
// op(state, req, input).
namespace korvi::router {

// The awaitable reply of every route handler (the HTTP layer's one alias).
using http::Reply;

// A value written as a JSON reply with status 200.
template <class T>
http::Response json_reply(const T& value) {
    return http::Response::json(json::to_string(value));
}

// The user the token middleware signed in, or nothing on a public route.
const models::AuthenticatedUser* signed_in_user(const http::Request& req);

// Whether a route takes an e-mail where it names the acting user.
enum class EmailAccepted : bool { no, yes };

// The one acting-user rule: the user a client names as the acting user must be
// the signed-in user. The text is trimmed; absent, empty or "usr_default"
// means the signed-in user, so does their own id, and, where the route accepts
// an e-mail there, their e-mail in any letter case. Returns the signed-in
// user's id, which the service then acts for; anything else (or no signed-in
// user) throws AppError::forbidden.
std::string acting_user_id(const http::Request& req, std::optional<std::string_view> given,
                           EmailAccepted email = EmailAccepted::no);

// The same rule, answering the signed-in user as the workspace access check's
// Caller: what a route that reaches workspace rows hands to its service.
service::workspace_access::Caller acting_caller(const http::Request& req,
                                                std::optional<std::string_view> given = std::nullopt,
                                                EmailAccepted email = EmailAccepted::no);

namespace detail {

template <class Result>
http::Response into_reply(Result&& result) {
    if constexpr (std::is_same_v<std::decay_t<Result>, http::Response>) {
        return std::forward<Result>(result);
    } else {
        return json_reply(result);
    }
}

// op(state, input) or op(state, req, input), whichever it takes; the
// awaitable it returns, without a coroutine frame of its own.
template <class Op, class Input>
auto invoke(const Op& op, const db::AppState& state, http::Request& req, Input& input) {
    if constexpr (std::is_invocable_v<const Op&, const db::AppState&, http::Request&, Input&>) {
        return op(state, req, input);
    } else {
        return op(state, input);
    }
}

}  // namespace detail

// A route whose JSON body decodes into Dto (else the extraction's 415, 413,
// 400 or 422 refusal).
template <class Dto, class Op>
http::Handler json_route(db::AppState state, Op op) {
    return [state = std::move(state), op = std::move(op)](http::Request& req) -> Reply {
        auto body = http::json_body<Dto>(req);
        if (!body) co_return std::move(body.refusal());
        co_return detail::into_reply(co_await detail::invoke(op, state, req, *body));
    };
}

// A route whose query string decodes into Q (else the query's 400 refusal).
template <class Q, class Op>
http::Handler query_route(db::AppState state, Op op) {
    return [state = std::move(state), op = std::move(op)](http::Request& req) -> Reply {
        auto query = http::query<Q>(req);
        if (!query) co_return std::move(query.refusal());
        co_return detail::into_reply(co_await detail::invoke(op, state, req, *query));
    };
}

// A route that hands the path parameter `name` ("{id}" in the pattern) to op
// as a std::string.
template <class Op>
http::Handler path_route(db::AppState state, std::string name, Op op) {
    return [state = std::move(state), name = std::move(name), op = std::move(op)](http::Request& req) -> Reply {
        std::string param(req.path_param(name));
        co_return detail::into_reply(co_await detail::invoke(op, state, req, param));
    };
}

// A route without input: op(state) or op(state, req). An op that already
// returns a Reply is called straight, without a frame of the route's own.
template <class Op>
http::Handler plain_route(db::AppState state, Op op) {
    constexpr bool takes_request = std::is_invocable_v<const Op&, const db::AppState&, http::Request&>;
    if constexpr (std::is_invocable_r_v<Reply, const Op&, const db::AppState&, http::Request&>) {
        return [state = std::move(state), op = std::move(op)](http::Request& req) -> Reply { return op(state, req); };
    } else {
        return [state = std::move(state), op = std::move(op)](http::Request& req) -> Reply {
            if constexpr (takes_request) {
                co_return detail::into_reply(co_await op(state, req));
            } else {
                co_return detail::into_reply(co_await op(state));
            }
        };
    }
}

}  // namespace korvi::router
