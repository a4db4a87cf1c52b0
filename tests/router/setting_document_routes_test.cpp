// The settings and document routes over HTTP, on both engines.
#include "router/collection_routes.hpp"
#include "utils/text.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace korvi::test {
namespace {

const std::string kNotYou = error_body("Forbidden", "You can only act on behalf of the signed-in user.");
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

class SettingDocumentRoutes : public CollectionRoutes {
protected:
    std::int64_t rows_of(const std::string& table, const SignedInUser& user) {
        std::string pg = "SELECT COUNT(*) FROM " + table + " WHERE user_id = $1";
        std::string lite = "SELECT COUNT(*) FROM " + table + " WHERE user_id = ?";
        auto s = store();
        return run(s.fetch_scalar<std::int64_t>(db::Statement{pg, lite}, db::params(user.id)));
    }
    HttpReply save(const std::string& body, std::string_view token) { return post("/api/settings", body, token); }
};

TEST_P(SettingDocumentRoutes, SettingsAreReadByAnyoneAndSavedByTheirUser) {
    // Reading needs no token, but a user id.
    EXPECT_EQ(get("/api/settings?user_id=" + ann_.id).body, "null");
    auto no_user = get("/api/settings");
    EXPECT_EQ(no_user.status, 400);
    EXPECT_EQ(no_user.body.rfind("Failed to deserialize query string", 0), 0u) << no_user.body;

    std::string first_body = R"({"user_id":")" + ann_.id + R"(","used_version":"1.0.0","latest_version":"1.1.0"})";
    EXPECT_EQ(save(first_body, "").status, 401);
    auto for_bob = save(R"({"user_id":")" + bob_.id + R"(","used_version":"9"})", ann_.token);
    EXPECT_EQ(for_bob.status, 403);
    EXPECT_EQ(for_bob.body, kNotYou);
    EXPECT_EQ(rows_of("tbl_app_setting", bob_), 0);

    auto first = object_of(save(first_body, ann_.token));
    EXPECT_TRUE(std::regex_match(text(first, "id"), kUuid)) << text(first, "id");
    EXPECT_EQ(text(first, "user_id"), ann_.id);
    EXPECT_EQ(text(first, "latest_version"), "1.1.0");
    // The second save keeps the record and replaces both versions: one left out becomes null.
    auto second = save(R"({"user_id":" usr_default ","used_version":"2.0.0","latest_version":null})", ann_.token);
    EXPECT_EQ(second.body, R"({"id":")" + text(first, "id") + R"(","user_id":")" + ann_.id +
                               R"(","used_version":"2.0.0","latest_version":null})");
    EXPECT_EQ(get("/api/settings?user_id=" + ann_.id).body, second.body);
    EXPECT_EQ(rows_of("tbl_app_setting", ann_), 1);
}

TEST_P(SettingDocumentRoutes, FirstSavesAtOnceLeaveOneRecord) {
    constexpr int kSavers = 8;
    // Each round at once: the first opens the pool's connections, so that the
    // saves of the second do not queue for one.
    auto at_once = [&](auto request) {
        std::vector<HttpReply> replies(kSavers);
        std::vector<std::thread> clients;
        std::atomic<int> ready{0};
        for (int i = 0; i < kSavers; ++i) {
            clients.emplace_back([&, i] {
                ++ready;
                while (ready < kSavers) std::this_thread::yield();
                replies[i] = request(i);
            });
        }
        for (auto& t : clients) t.join();
        return replies;
    };
    at_once([&](int) { return get("/api/documents?user_id=" + bob_.id, bob_.token); });
    auto replies = at_once([&](int i) {
        return save(R"({"user_id":")" + bob_.id + R"(","used_version":")" + std::to_string(i) + "\"}", bob_.token);
    });
    std::set<std::string> ids;
    for (const auto& reply : replies) ids.insert(text(object_of(reply), "id"));
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(rows_of("tbl_app_setting", bob_), 1);
}

TEST_P(SettingDocumentRoutes, DocumentsBelongToTheSignedInUser) {
    const std::string doc = R"({"user_id":")" + ann_.id + R"(","url":"https://docs.example.test/a"})";
    auto added = post("/api/documents", doc, ann_.token);
    ASSERT_EQ(added.status, 200) << added.body;
    std::string id = id_of(added.body);
    EXPECT_TRUE(std::regex_match(id, kUuid)) << id;
    EXPECT_EQ(added.body, R"({"id":")" + id + R"(","user_id":")" + ann_.id + R"(","url":"https://docs.example.test/a"})");
    // The same link again is a second document; a blank user id is the caller, an odd url is kept as sent.
    std::string again = id_of(post("/api/documents", doc, ann_.token).body);
    EXPECT_NE(again, id);
    auto odd = object_of(post("/api/documents", R"({"user_id":"","url":"not a url"})", ann_.token));
    EXPECT_EQ(text(odd, "user_id"), ann_.id);

    auto listed = ids_of(get("/api/documents?user_id=" + ann_.id, ann_.token));
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()),
              (std::set<std::string>{id, again, text(odd, "id")}));
    EXPECT_EQ(get("/api/documents?user_id=usr_default", bob_.token).body, "[]");

    struct Refused {
        HttpReply reply;
        int status;
    } refused[] = {
        {post("/api/documents", R"({"user_id":")" + ann_.id + R"(","url":"x"})", bob_.token), 403},
        {get("/api/documents?user_id=" + ann_.id, bob_.token), 403},
        // Another letter case is another user.
        {get("/api/documents?user_id=" + util::to_upper(ann_.id), ann_.token), 403},
        {get("/api/documents?user_id=" + ann_.id), 401},
        {post("/api/documents", R"({"user_id":")" + ann_.id + "\"}", ann_.token), 422},
        {get("/api/documents", ann_.token), 400},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(r.reply.status, r.status) << r.reply.body;
        if (r.status == 403) {
            EXPECT_EQ(r.reply.body, kNotYou);
        }
    }
    EXPECT_EQ(rows_of("tbl_documents", ann_), 3);
    EXPECT_EQ(rows_of("tbl_documents", bob_), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, SettingDocumentRoutes, kEngines, engine_name);

}  // namespace
}  // namespace korvi::test
