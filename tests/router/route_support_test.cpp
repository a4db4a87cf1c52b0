#include "router/route_support.hpp"

#include "error/app_error.hpp"

#include <gtest/gtest.h>

namespace korvi::router {
namespace {

http::Request signed_in_as(std::string id, std::string email) {
    http::Request req;
    req.extensions.insert(models::AuthenticatedUser{std::move(id), std::move(email), "Ann", "tok"});
    return req;
}

// The one acting-user rule, over the texts a client may send in a user's place.
TEST(ActingUser, AcceptsOnlyTheSignedInUser) {
    const http::Request req = signed_in_as("usr_ann", "Ann.Ödegaard@Example.test");
    struct Case {
        std::optional<std::string_view> given;
        EmailAccepted email;
        bool accepted;
    };
    const Case cases[] = {
        {std::nullopt, EmailAccepted::no, true},
        {"", EmailAccepted::no, true},
        {" \t\u00a0", EmailAccepted::no, true},  // blank after trimming Unicode white space
        {"usr_default", EmailAccepted::no, true},
        {" usr_default\n", EmailAccepted::no, true},
        {"usr_ann", EmailAccepted::no, true},
        {"\u2003usr_ann ", EmailAccepted::no, true},
        {"USR_ANN", EmailAccepted::no, false},  // ids are exact
        {"usr_bob", EmailAccepted::no, false},
        {"usr_ann@x", EmailAccepted::no, false},
        // The e-mail only where the route takes one, in any letter case (Unicode too).
        {"ann.ödegaard@example.test", EmailAccepted::no, false},
        {"ann.ödegaard@example.test", EmailAccepted::yes, true},
        {" ANN.ÖDEGAARD@EXAMPLE.TEST ", EmailAccepted::yes, true},
        {"ann.odegaard@example.test", EmailAccepted::yes, false},
        {"bob@example.test", EmailAccepted::yes, false},
        {"usr_default", EmailAccepted::yes, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.given.value_or("<absent>")));
        if (c.accepted) {
            EXPECT_EQ(acting_user_id(req, c.given, c.email), "usr_ann");
            continue;
        }
        try {
            acting_user_id(req, c.given, c.email);
            ADD_FAILURE() << "accepted";
        } catch (const AppError& e) {
            EXPECT_EQ(e.kind(), AppError::Kind::Forbidden);
            EXPECT_EQ(e.message(), "You can only act on behalf of the signed-in user.");
            EXPECT_EQ(error::status_code(e.kind()), 403);
        }
    }
}

TEST(ActingUser, NobodySignedInIsRefusedEvenForTheFallback) {
    const http::Request anonymous;
    for (std::optional<std::string_view> given : {std::optional<std::string_view>{}, std::optional<std::string_view>{"usr_default"}})
        EXPECT_THROW(acting_user_id(anonymous, given, EmailAccepted::yes), AppError);
}

}  // namespace
}  // namespace korvi::router
