/*
 * Checks the request history over HTTP on each engine: recording a call, listing, deleting one
 * row, clearing, and the rule that a caller may act only for the signed-in user. The fixture's
 * helpers build on each other, with record() posting a row, recorded() reducing the reply to its
 * id and list() reading ids back, so most tests compare lists of ids. Rows made for bob serve as
 * the control that nothing done as ann reaches them.
 */
#include "router/collection_routes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace korvi::router {
namespace {

namespace json = boost::json;
using test::HttpReply;
using test::ids_of;
using test::object_of;
using test::SignedInUser;
using test::text;

// Compared with whole reply bodies, so the wording is part of what the tests fix.
const std::string kNotYou = test::error_body("Forbidden", "You can only act on behalf of the signed-in user.");

class HistoryRoutes : public test::CollectionRoutes {
protected:
    // The text in more is placed just before the closing brace, so it must be empty or begin with
    // a comma. Nothing is escaped, and url must therefore not contain quotes or backslashes.
    HttpReply record(const SignedInUser& user, const std::string& url, const std::string& more = {}) {
        return post("/api/history",
                    R"({"user_id":")" + user.id + R"(","method":"GET","url":")" + url + "\"" + more + "}", user.token);
    }
    std::string recorded(const SignedInUser& user, const std::string& url) {
        return text(object_of(record(user, url)), "id");
    }
    // The query is appended after user_id, so it has to start with "&", as in "&limit=2".
    std::vector<std::string> list(const SignedInUser& user, const std::string& query = {}) {
        return ids_of(get("/api/history?user_id=" + user.id + query, user.token));
    }
    // created_at has whole seconds on SQLite: rows meant to be ordered are
    // written in different seconds.
    void next_second() {
        // 1100 ms is longer than one second, so the next row is certain to get a later whole
        // second. The cloud needs no pause.
        if (!cloud()) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
};

TEST_P(HistoryRoutes, RecordsWithTheRequiredFieldsOnly) {
    json::object row = object_of(record(ann_, "http://example.test/a"));
    EXPECT_TRUE(std::regex_match(text(row, "id"), std::regex("hist_[0-9a-f]{32}"))) << text(row, "id");
    EXPECT_EQ(text(row, "user_id"), ann_.id);
    EXPECT_EQ(text(row, "method"), "GET");
    EXPECT_EQ(text(row, "url"), "http://example.test/a");
    // The optional members are present with null values rather than left out; at() throws if one
    // is missing.
    for (const char* key : {"status", "status_text", "time_ms", "size_kb", "headers", "body_content", "response_body"})
        EXPECT_TRUE(row.at(key).is_null()) << key;
    // Each engine's own text form of the timestamp.
    std::regex form(cloud() ? R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)?[+-]\d\d(:\d\d)?)"
                            : R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
    EXPECT_TRUE(std::regex_match(text(row, "created_at"), form)) << text(row, "created_at");
}

// The response body is accepted in the request but comes back as null, in the reply and in the
// listing. The other fields, the headers among them, are returned exactly as sent.
TEST_P(HistoryRoutes, KeepsEveryFieldButTheResponseBody) {
    HttpReply reply = record(ann_, "http://example.test/b",
                             R"(,"status":404,"status_text":"Not Found","time_ms":12,"size_kb":1.5,)"
                             R"("headers":"authorization: Bearer s3cret","body_content":"{}","response_body":"big")");
    json::object row = object_of(reply);
    EXPECT_EQ(row.at("status").as_int64(), 404);
    EXPECT_EQ(text(row, "status_text"), "Not Found");
    EXPECT_EQ(row.at("time_ms").as_int64(), 12);
    // 1.5 has an exact binary form, so comparing for equality is sound here.
    EXPECT_EQ(row.at("size_kb").as_double(), 1.5);
    EXPECT_EQ(text(row, "headers"), "authorization: Bearer s3cret");
    EXPECT_EQ(text(row, "body_content"), "{}");
    EXPECT_TRUE(row.at("response_body").is_null());

    json::value listed = json::parse(get("/api/history?user_id=" + ann_.id, ann_.token).body);
    ASSERT_EQ(listed.as_array().size(), 1u);
    // Compares the whole row, so the list must give the same members and values as the reply to
    // the creation.
    EXPECT_EQ(listed.as_array()[0].as_object(), row);
}

// Newest first depends on the rows having different creation times, hence the pauses between the
// three posts. Bob's row must not count towards ann's list or limit.
TEST_P(HistoryRoutes, ListsTheUsersRowsNewestFirstWithinTheLimit) {
    std::string first = recorded(ann_, "http://example.test/1");
    next_second();
    std::string second = recorded(ann_, "http://example.test/2");
    next_second();
    std::string third = recorded(ann_, "http://example.test/3");
    recorded(bob_, "http://example.test/bob");

    EXPECT_EQ(list(ann_), (std::vector<std::string>{third, second, first}));
    EXPECT_EQ(list(ann_, "&limit=2"), (std::vector<std::string>{third, second}));
    EXPECT_EQ(list(ann_, "&limit=0"), std::vector<std::string>{});
    // The limit is bound as given: SQLite reads a negative one as none, PostgreSQL refuses it.
    HttpReply negative = get("/api/history?user_id=" + ann_.id + "&limit=-1", ann_.token);
    if (cloud()) {
        EXPECT_EQ(negative.status, 500) << negative.body;
        EXPECT_NE(negative.body.find("DatabaseError"), std::string::npos) << negative.body;
    } else {
        // All three of ann's rows come back, as without a limit.
        EXPECT_EQ(ids_of(negative).size(), 3u);
    }
    // A limit that is not a number, or a missing user_id, is refused as a bad request, unlike the
    // negative limit, which does reach the database.
    EXPECT_EQ(get("/api/history?user_id=" + ann_.id + "&limit=x", ann_.token).status, 400);
    EXPECT_EQ(get("/api/history", ann_.token).status, 400);
}

TEST_P(HistoryRoutes, DeletesOneRowAndClearsTheUsersRows) {
    std::string kept = recorded(ann_, "http://example.test/kept");
    std::string gone = recorded(ann_, "http://example.test/gone");
    std::string bobs = recorded(bob_, "http://example.test/bob");

    // Deletes as ann with ann's user_id whichever id is given, so that passing bob's row tests the
    // filter on the owner.
    auto del_row = [&](const std::string& id) {
        return del("/api/history/" + id + "?user_id=" + ann_.id, ann_.token);
    };
    HttpReply one = del_row(gone);
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(one.body, "true");
    EXPECT_EQ(list(ann_), std::vector<std::string>{kept});
    // Nothing matched (an unknown id, another user's row): still true, nothing changes.
    EXPECT_EQ(del_row("hist_unknown").body, "true");
    EXPECT_EQ(del_row(bobs).body, "true");
    EXPECT_EQ(list(bob_), std::vector<std::string>{bobs});

    HttpReply clear = del("/api/history?user_id=" + ann_.id + "&limit=1", ann_.token);
    EXPECT_EQ(clear.status, 200);
    EXPECT_EQ(clear.body, "true");
    EXPECT_EQ(list(ann_), std::vector<std::string>{});
    // Clearing a history that is already empty still answers true, so the answer does not tell
    // whether rows were removed.
    EXPECT_EQ(del("/api/history?user_id=" + ann_.id, ann_.token).body, "true");
    EXPECT_EQ(list(bob_), std::vector<std::string>{bobs});
}

// The user_id in the body or query must belong to the token. Each route is tried with ann's token
// and bob's id, giving 403, and then with no token, giving 401.
TEST_P(HistoryRoutes, ActsOnlyForTheSignedInUser) {
    std::string bobs = recorded(bob_, "http://example.test/bob");
    const std::string as_bob = "user_id=" + bob_.id;
    struct Case {
        const char* method;
        std::string path;
        std::string body;
    } cases[] = {
        {"POST", "/api/history", R"({"user_id":")" + bob_.id + R"(","method":"GET","url":"http://x.test/"})"},
        {"GET", "/api/history?" + as_bob, ""},
        {"DELETE", "/api/history?" + as_bob, ""},
        {"DELETE", "/api/history/" + bobs + "?" + as_bob, ""},
    };
    for (const auto& c : cases) {
        HttpReply reply = harness().request(c.method, c.path, c.body, ann_.token, {{"content-type", "application/json"}});
        EXPECT_EQ(reply.status, 403) << c.method << " " << c.path;
        EXPECT_EQ(reply.body, kNotYou) << c.method << " " << c.path;
        EXPECT_EQ(harness().request(c.method, c.path, c.body, "", {{"content-type", "application/json"}}).status, 401)
            << c.method << " " << c.path;
    }
    // The refused requests must have had no effect: bob's row survives the two deletes, and the
    // refused post left no row for either user.
    EXPECT_EQ(list(bob_), std::vector<std::string>{bobs});
    EXPECT_EQ(list(ann_), std::vector<std::string>{});

    // A blank or default user id names the caller.
    for (const char* given : {"", "usr_default"}) {
        json::object row = object_of(post(
            "/api/history", R"({"user_id":")" + std::string(given) + R"(","method":"GET","url":"http://x.test/"})",
            ann_.token));
        EXPECT_EQ(text(row, "user_id"), ann_.id) << given;
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, HistoryRoutes, test::kEngines, test::engine_name);

}  // namespace
}  // namespace korvi::router
