/*
 * Checks how requests are turned into typed values or into refusals that are ready to send. A
 * request goes through json_body, optional_json_body or query, and the result holds either the
 * decoded value or a refusal with status, headers and text. The exact texts and column numbers are
 * compared, so a change in the parser's wording or position counting shows up here.
 */
#include "http/extract.hpp"
#include "http/server.hpp"

#include "models/dto/account_dto.hpp"
#include "models/query.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvi::http {
namespace {

// A null content_type leaves the header out altogether, which is a different case from a header
// with an empty value.
Request post(std::string body, const char* content_type = "application/json") {
    Request r;
    r.method = "POST";
    r.path = "/api/auth/send-otp";
    if (content_type) r.headers.add("Content-Type", content_type);
    r.body = std::move(body);
    return r;
}

TEST(Extract, ContentTypeRule) {
    struct Case {
        const char* value;
        bool json;
    };
    // The type must be application, in either letter case, and the subtype must be json or end in
    // +json with something before the plus. Parameters need a name and a value after a semicolon,
    // though a bare closing semicolon passes. A trailing space, a control character or a byte
    // outside ASCII makes the value fail.
    const Case cases[] = {
        {"application/json", true},
        {"Application/JSON", true},
        {"application/json; charset=utf-8", true},
        {"application/json;charset=\"utf-8\"", true},
        {"application/json;", true},
        {"application/problem+json", true},
        {"application/merge-patch+json", true},
        {"application/vnd.api+json; q=1", true},
        {"text/plain", false},
        {"text/json", false},
        {"application/jsonx", false},
        {"application/json+xml", true},  // subtype json, suffix xml
        {"application/+json", false},
        {"application/json charset=utf-8", false},
        {"application/json; charset", false},
        {"application/json ", false},
        {"application json", false},
        {"/json", false},
        {"application/json\x01", false},
        {"application/json; a=\xc3\xa9", false},
        {"", false},
    };
    for (const auto& c : cases) {
        Headers h;
        h.add("content-type", c.value);
        EXPECT_EQ(is_json_content_type(h), c.json) << c.value;
    }
    EXPECT_FALSE(is_json_content_type(Headers{}));
}

TEST(Extract, RefusalsComeInOrderAsPlainText) {
    struct Case {
        Request req;
        int status;
        std::string body;
    };
    // This text is 27 characters long, so an x appended to it is reported at column 28.
    const std::string valid = R"({"email":"e","purpose":"p"})";
    // The rows follow the order of the checks: content type, size, JSON syntax, then the fit to
    // the target type. The second row breaks two rules and gets 415, not 400. In the array row,
    // the two fields take "a" and "b", and the surplus third element starts at column 10. In the
    // last row, the repeated key ends at column 20, so it is refused before the 5, which has the
    // wrong type, is looked at.
    Case cases[] = {
        {post(valid, nullptr), 415, "Expected request with `Content-Type: application/json`"},
        {post("not even json", "text/plain"), 415, "Expected request with `Content-Type: application/json`"},
        {post(std::string(kBodyLimit + 1, ' ')), 413, "Failed to buffer the request body: length limit exceeded"},
        {post(""), 400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
        {post(valid + "x"), 400, "Failed to parse the request body as JSON: trailing characters at line 1 column 28"},
        {post(R"(["a","b","c"])"), 400,
         "Failed to parse the request body as JSON: trailing characters at line 1 column 10"},
        {post("{}"), 422,
         "Failed to deserialize the JSON body into the target type: missing field `email` at line 1 column 2"},
        {post(R"({"email":"a","email":5})"), 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `email` at line 1 column 20"},
    };
    for (auto& c : cases) {
        auto got = json_body<models::SendOtpDto>(c.req);
        // refusal() is read just below, so the test stops here if the body was accepted.
        ASSERT_FALSE(got) << c.body;
        EXPECT_EQ(got.refusal().status, c.status) << c.body;
        EXPECT_EQ(got.refusal().body, c.body);
        EXPECT_EQ(got.refusal().headers.get("content-type"), "text/plain; charset=utf-8");
    }
}

TEST(Extract, JsonBodyDecodes) {
    // An array fills the fields by position, so "e" becomes email and "p" becomes purpose.
    auto got = json_body<models::SendOtpDto>(post(R"(["e","p"])", "application/merge-patch+json"));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->email, "e");
    EXPECT_EQ(got->purpose, "p");
}

// The result has two layers: the outer one says whether the request was accepted, the inner one
// whether there was a body to decode. Without a content type the body is not parsed, so even
// "garbage" is accepted as absent. Once a type is given, the strict rules apply: an empty JSON
// body is 400 and text/plain is 415.
TEST(Extract, OptionalBodyNeedsAContentTypeToBeRead) {
    auto absent = optional_json_body<models::LogoutRequest>(post("garbage", nullptr));
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->has_value());

    auto empty_object = optional_json_body<models::LogoutRequest>(post("{}"));
    ASSERT_TRUE(empty_object);
    ASSERT_TRUE(empty_object->has_value());
    // An empty object is a present body whose token is unset, unlike the absent body above.
    EXPECT_FALSE((*empty_object)->token);

    auto empty_body = optional_json_body<models::LogoutRequest>(post(""));
    ASSERT_FALSE(empty_body);
    EXPECT_EQ(empty_body.refusal().status, 400);

    auto plain = optional_json_body<models::LogoutRequest>(post("{}", "text/plain"));
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.refusal().status, 415);
}

TEST(Extract, QueryStrings) {
    Request r;
    r.query = "limit=abc";
    auto bad = query<models::SyncLogQuery>(r);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.refusal().status, 400);
    EXPECT_EQ(bad.refusal().body, "Failed to deserialize query string: limit: invalid digit found in string");

    // An empty query string is still decoded, so the first required field is reported as missing.
    r.query = "";
    auto missing = query<models::CollectionQuery>(r);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.refusal().body, "Failed to deserialize query string: missing field `env_id`");

    r.query = "env_id=e&user_id=u";
    auto ok = query<models::CollectionQuery>(r);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->env_id, "e");
    EXPECT_EQ(ok->user_id, "u");
}

}  // namespace
}  // namespace korvi::http
