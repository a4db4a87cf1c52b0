// The pure rules of the request front: public paths, token extraction and
// the 401 body.
#include "router/auth_middleware.hpp"

#include <gtest/gtest.h>

namespace korvi::router::auth_middleware {
namespace {

// The rows come in near-identical pairs that mark where each rule ends. /health matches exactly,
// while the login path matches as a prefix. For /api/settings the method decides, but a path below
// it is public even for POST. Workspace event paths match by their start and their end, with no,
// one or two segments between, and letter case counts.
TEST(PublicRoutes, TableOfPaths) {
    struct Case {
        const char* method;
        const char* path;
        bool is_public;
    } cases[] = {
        {"OPTIONS", "/api/anything/at/all", true},
        {"GET", "/", true},
        {"GET", "/health", true},
        {"GET", "/health/", false},
        {"GET", "/api/settings", true},
        {"HEAD", "/api/settings", true},
        {"POST", "/api/settings", false},  // saving acts for a user
        {"PUT", "/api/settings", false},
        {"POST", "/api/settings/x", true},
        {"GET", "/api/settingsx", false},
        {"POST", "/api/auth/login", true},
        {"POST", "/api/auth/loginXYZ", true},  // plain prefix, no segment boundary
        {"POST", "/api/auth/register", true},
        {"POST", "/api/auth/send-otp", true},
        {"POST", "/api/auth/verify-otp", true},
        {"POST", "/api/auth/forgot-password", true},
        {"GET", "/api/auth/me", false},
        {"POST", "/api/auth/logout", false},
        {"POST", "/api/webhook", true},
        {"GET", "/api/webhooks/a", true},
        {"POST", "/api/mqtt/publish", true},
        {"POST", "/api/grpc/invoke", true},
        {"GET", "/api/workspaces/events", true},
        {"GET", "/api/workspaces/ws1/events", true},
        {"GET", "/api/workspaces/a/b/events", true},
        {"GET", "/api/workspaces/ws1/eventsx", false},
        {"GET", "/api/workspaces/ws1/events/", false},
        {"GET", "/api/Workspaces/ws1/events", false},
        // Invitations act for a user: not public here.
        {"GET", "/api/workspaces/invites", false},
        {"POST", "/api/workspaces/invites/accept", false},
        {"POST", "/api/email/send", false},
        {"POST", "/api/http/execute", false},
    };
    // The table lists the method first, but is_public_route takes the path first. Both are
    // strings, so swapping them might still compile.
    for (const auto& c : cases)
        EXPECT_EQ(is_public_route(c.path, c.method), c.is_public) << c.method << " " << c.path;
}

// Unlike the login prefix, "/api" ends at a segment boundary: "/api" and "/api/" need a token,
// "/apix" does not. The public paths under /api in the second list show that the public rules are
// applied as well.
TEST(PublicRoutes, TokenRequiredOnEveryOtherApiPath) {
    for (const char* path : {"/api", "/api/", "/api/tabs", "/api/user/profile", "/api/email/send",
                             "/api/workspaces/invites", "/api/auth/me"})
        EXPECT_TRUE(requires_token(path, "GET")) << path;
    for (const char* path : {"/", "/health", "/apix", "/other", "/api/auth/login", "/api/workspaces/w/events"})
        EXPECT_FALSE(requires_token(path, "GET")) << path;
    // The same path needs a token with GET, so the method alone lifts the requirement.
    EXPECT_FALSE(requires_token("/api/tabs", "OPTIONS"));
}

// The prefix "Bearer " is removed if present, and spaces and tabs around the rest are trimmed:
// "Bearer    abc   " gives "abc". The prefix is case-sensitive and includes its space, so "bearer
// abc" and a lone "Bearer" are taken whole as tokens. Nothing left after trimming means no token.
TEST(TokenExtraction, TableOfHeaders) {
    struct Case {
        // A list, not a map, because order and duplicates matter: with two Authorization headers
        // the first one wins.
        std::vector<http::Header> headers;
        std::optional<std::string> token;
    } cases[] = {
        {{{"Authorization", "Bearer abc"}}, "abc"},
        {{{"Authorization", "Bearer    abc   "}}, "abc"},
        {{{"Authorization", "Bearer \tabc\t"}}, "abc"},
        {{{"Authorization", "abc"}}, "abc"},
        {{{"Authorization", "  abc  "}}, "abc"},
        {{{"Authorization", "bearer abc"}}, "bearer abc"},
        {{{"Authorization", "Bearer"}}, "Bearer"},
        {{{"Authorization", "Bearer "}}, std::nullopt},
        // A present Authorization decides, even when empty.
        {{{"Authorization", ""}, {"x-auth-token", "xyz"}}, std::nullopt},
        {{{"Authorization", "Bearer "}, {"x-auth-token", "xyz"}}, std::nullopt},
        // A value with a byte outside the visible range counts as absent.
        {{{"Authorization", "Bearer ab\xc3\xa9"}, {"x-auth-token", "xyz"}}, "xyz"},
        {{{"Authorization", "Bearer a\x01"}}, std::nullopt},
        {{{"x-auth-token", "Bearer abc"}}, "abc"},
        {{{"X-Auth-Token", " t1 "}}, "t1"},
        {{{"Authorization", "first"}, {"Authorization", "second"}}, "first"},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        http::Headers headers;
        // Uses add so that a repeated name keeps both values. Filling the headers directly also
        // keeps trailing blanks that an HTTP parser could strip on the way.
        for (const auto& h : c.headers) headers.add(h.name, h.value);
        // Shows the first value alone, so the two rows starting with "Bearer " print the same
        // label.
        std::string shown = c.headers.empty() ? "(none)" : c.headers.front().value;
        EXPECT_EQ(extract_token(headers), c.token) << shown;
    }
}

TEST(Unauthorized, BodyAndStatus) {
    auto res = unauthorized_response();
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.headers.get("content-type").value_or(""), "application/json");
    // Compares the whole text, so key order and spacing count too. The socket tests take their
    // expected body from unauthorized_response(), which leaves this as the check that pins the
    // wording.
    EXPECT_EQ(res.body,
              R"({"error":"Unauthorized","message":"Access denied. Authentication token is missing in )"
              R"(Authorization header (Expected: Bearer <token>).","status":false})");
}

}  // namespace
}  // namespace korvi::router::auth_middleware
