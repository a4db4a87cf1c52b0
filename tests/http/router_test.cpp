/*
 * Builds routing tables in memory and calls the resulting handlers directly, without a socket or
 * server. call() runs one handler coroutine to its end on its own io_context, so the checks read
 * as plain synchronous code. Several tests share the table from build(), whose routes are answered
 * by named() handlers: the response body then tells which route won and what it captured. The
 * other tests make small routers for thrown errors, refused registrations and the nesting of
 * middleware.
 */
#include "http/router.hpp"

#include "error/app_error.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace korvi::http {
namespace {

namespace asio = boost::asio;

// The spawned coroutine counts as work, so run() returns with the future ready and get() does not
// block. An exception that escapes the handler is rethrown by get().
Response call(const Handler& h, Request& req) {
    asio::io_context io;
    auto fut = asio::co_spawn(io, h(req), asio::use_future);
    io.run();
    return fut.get();
}

Response call(const Handler& h, std::string method, std::string path) {
    Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    return call(h, req);
}

// A handler that names itself and its captures: "tag a=1 b=2".
Handler named(std::string tag) {
    // The coroutine reads tag through the lambda object, not from its own frame, so the handler
    // must stay alive until the response is complete.
    return [tag](Request& req) -> asio::awaitable<Response> {
        std::string body = tag;
        for (const auto& [k, v] : req.path_params) body += " " + k + "=" + v;
        co_return Response::text(body, 200);
    };
}

// The order of registration matters to the tests: it sets the order in the Allow header, and
// /workspaces/invites comes after /workspaces/{id}, so that first-registered-wins matching would
// give the wrong route.
Handler build() {
    Router api;
    api.post("/users", named("create-users"))
        .get("/users", named("list-users"))
        .get("/users/{user_id}/mappings", named("mappings"))
        .post("/workspaces", named("create-ws"))
        .get("/workspaces/all/detail", named("all-detail"))
        .get("/workspaces/{id}", named("get-ws"))
        .put("/workspaces/{id}", named("put-ws"))
        .get("/workspaces/{id}/detail", named("ws-detail"))
        .get("/workspaces/invites", named("invites"))
        .put("/workspaces/invites", named("put-invites"))
        .get("/workspaces/{id}/members", named("members"))
        .get("/tabs/{id}", named("get-tab"))
        .put("/tabs/{id}", named("put-tab"))
        .del("/tabs/{id}", named("del-tab"))
        .get("/webhook", named("webhook"))
        .get("/webhook/{*path}", named("webhook-rest"));
    Router root;
    root.get("/", named("root")).get("/health", named("health"));
    root.nest("/api", std::move(api));
    return std::move(root).into_handler();
}

TEST(Router, MatchesLiteralsBeforeParametersAndCapturesSegments) {
    Handler h = build();
    struct Case {
        const char* method;
        const char* path;
        const char* body;
    } cases[] = {
        {"GET", "/", "root"},
        {"GET", "/health", "health"},
        {"GET", "/api/workspaces/invites", "invites"},
        {"PUT", "/api/workspaces/invites", "put-invites"},
        {"GET", "/api/workspaces/ws1", "get-ws id=ws1"},
        {"GET", "/api/workspaces/all/detail", "all-detail"},
        {"GET", "/api/workspaces/other/detail", "ws-detail id=other"},
        // The literal branch has no "members": it falls back to the parameter.
        {"GET", "/api/workspaces/invites/members", "members id=invites"},
        {"GET", "/api/users/u%201/mappings", "mappings user_id=u 1"},
        {"GET", "/api/webhook", "webhook"},
        {"GET", "/api/webhook/a/b/c", "webhook-rest path=a/b/c"},
    };
    for (const auto& c : cases) {
        Response r = call(h, c.method, c.path);
        EXPECT_EQ(r.status, 200) << c.method << " " << c.path;
        EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
    }
}

// A trailing slash makes a different path, letters match by case, {id} does not capture the empty
// segment in "//detail", and {*path} needs something after "/webhook/".
TEST(Router, UnknownPathsAre404WithEmptyBody) {
    Handler h = build();
    for (const char* path : {"/api", "/api/nothing-here", "/api/users/", "/health/", "/API/users",
                             "/api/webhook/", "/api/workspaces//detail", "/api/tabs"}) {
        Response r = call(h, "GET", path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.body, "") << path;
        EXPECT_FALSE(r.headers.contains("content-type")) << path;
    }
}

// A GET route also allows HEAD, listed right after it: POST then GET on /users gives
// "POST,GET,HEAD".
TEST(Router, WrongMethodIs405WithAllowInRegistrationOrder) {
    Handler h = build();
    struct Case {
        const char* method;
        const char* path;
        const char* allow;
    } cases[] = {
        {"POST", "/health", "GET,HEAD"},
        {"DELETE", "/api/users", "POST,GET,HEAD"},
        {"PATCH", "/api/tabs/123", "GET,HEAD,PUT,DELETE"},
        // The literal path wins even where the parameter path has the method.
        {"DELETE", "/api/workspaces/invites", "GET,HEAD,PUT"},
    };
    for (const auto& c : cases) {
        Response r = call(h, c.method, c.path);
        EXPECT_EQ(r.status, 405) << c.path;
        EXPECT_EQ(r.headers.get("allow").value_or(""), c.allow) << c.path;
        EXPECT_EQ(r.body, "");
    }
}

TEST(Router, HeadRunsTheGetHandler) {
    Handler h = build();
    Response r = call(h, "HEAD", "/health");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "health");  // the connection drops the body, not the router
}

TEST(Router, AppErrorBecomesItsStatusAndJsonBody) {
    Router r;
    r.get("/missing", [](Request&) -> asio::awaitable<Response> {
        throw korvi::AppError::not_found("Tab not found");
        // The co_return is not reached, but it makes the lambda a coroutine, so the exception is
        // raised while the handler is awaited and not by the call itself.
        co_return Response::empty(200);
    });
    r.get("/denied", [](Request&) -> asio::awaitable<Response> {
        throw korvi::AppError::forbidden("Not yours.");
        co_return Response::empty(200);
    });
    Handler h = std::move(r).into_handler();

    Response missing = call(h, "GET", "/missing");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.headers.get("content-type").value_or(""), "application/json");
    EXPECT_EQ(missing.body,
              R"({"error":{"message":"Tab not found","type":"NotFoundError"},"message":"Tab not found"})");
    EXPECT_EQ(call(h, "GET", "/denied").status, 403);
}

// Registration itself throws: first for a second parameter name at the position of {id}, then for
// the same method and path twice, then for a catch-all that is not the last segment.
TEST(Router, RefusesAmbiguousTables) {
    Router r;
    r.get("/a/{id}", named("x"));
    EXPECT_THROW(r.get("/a/{other}/b", named("y")), std::logic_error);
    EXPECT_THROW(r.get("/a/{id}", named("again")), std::logic_error);
    EXPECT_THROW(r.get("/b/{*rest}/c", named("z")), std::logic_error);
}

TEST(Middleware, LayersRunOutermostFirst) {
    Router r;
    r.get("/x", named("inner"));
    Handler inner = std::move(r).into_handler();
    auto tagging = [](std::string tag) {
        return [tag](Request& req, const Handler& next) -> asio::awaitable<Response> {
            req.headers.add("trace", tag);
            Response res = co_await next(req);
            res.body += "<" + tag;
            co_return res;
        };
    };
    // layer() wraps the handler it is given, so auth sits inside outer. On the way back the body
    // grows from "inner" to "inner<auth" and then "inner<auth<outer".
    Handler h = layer(tagging("outer"), layer(tagging("auth"), inner));
    Response res = call(h, "GET", "/x");
    EXPECT_EQ(res.body, "inner<auth<outer");
    // Middleware also wraps the answer for unknown paths.
    EXPECT_EQ(call(h, "GET", "/nope").body, "<auth<outer");
}

}  // namespace
}  // namespace korvi::http
