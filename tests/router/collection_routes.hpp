#pragma once

#include "db/store.hpp"
#include "router/route_harness.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

// Two signed-in users over the whole server, with helpers for the collection
// routes: replies read as JSON, rows written straight into the store.
namespace korvi::test {

namespace json = boost::json;

inline json::object object_of(const HttpReply& reply) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body).as_object();
}

// A text member; "<null>" for null.
inline std::string text(const json::object& o, std::string_view key) {
    const json::value& v = o.at(key);
    return v.is_null() ? std::string("<null>") : std::string(v.as_string());
}

// The ids of a JSON array reply, in order.
inline std::vector<std::string> ids_of(const HttpReply& reply) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    std::vector<std::string> ids;
    json::value list = json::parse(reply.body);
    for (const auto& v : list.as_array()) ids.emplace_back(v.as_object().at("id").as_string());
    return ids;
}

class CollectionRoutes : public RouteTest {
protected:
    void SetUp() override {
        RouteTest::SetUp();
        if (IsSkipped()) return;
        ann_ = harness().seed_signed_in_user("ann@example.test", "Ann");
        bob_ = harness().seed_signed_in_user("bob@example.test", "Bob");
    }

    HttpReply put(std::string_view path, std::string body, std::string_view token) {
        return harness().request("PUT", path, std::move(body), token, {{"content-type", "application/json"}});
    }
    // A tab created by the user, with the required fields the given ones leave out.
    json::object create(const SignedInUser& user, std::string fields = {}) {
        return object_of(post("/api/tabs", with_defaults(std::move(fields), true), user.token));
    }
    json::object create_folder(const SignedInUser& user, std::string fields = {}) {
        return object_of(post("/api/folders", with_defaults(std::move(fields), false), user.token));
    }
    static std::string with_defaults(std::string fields, bool tab) {
        std::vector<std::pair<const char*, const char*>> defaults = {{"app_env_id", "Dev"}, {"name", "Login"}};
        if (tab) defaults.push_back({"method_name", "POST"});
        for (auto [key, value] : defaults) {
            std::string member = std::string("\"") + key + "\":";
            if (fields.find(member) == std::string::npos)
                fields += (fields.empty() ? "" : ",") + member + "\"" + value + "\"";
        }
        return "{" + fields + "}";
    }
    // Ann's sync-log entries with these details (entries of one second have no order).
    std::vector<json::object> sync_log_entry(std::string_view details) {
        std::vector<json::object> found;
        json::value log = json::parse(get("/api/sync/logs?limit=-1", ann_.token).body);
        for (const auto& e : log.as_array())
            if (text(e.as_object(), "details") == details) found.push_back(e.as_object());
        return found;
    }
    HttpReply del(std::string_view path, std::string_view token) { return harness().request("DELETE", path, {}, token); }

    // The store the server uses now.
    db::Store store() {
        if (auto cloud = harness().state().cloud_pool.get()) return db::Store(*cloud);
        return db::Store(harness().state().sqlite_pool);
    }
    void execute(const db::Statement& statement, db::SqlParams params = {}) {
        auto s = store();
        run(s.execute(statement, std::move(params)));
    }
    std::string scalar(const db::Statement& statement, db::SqlParams params) {
        auto s = store();
        return run(s.fetch_scalar<std::string>(statement, std::move(params)));
    }
    // A folder row of the user's environment, written straight into the store.
    void folder(std::string id, std::string name, const json::object& tab_of_owner, const SignedInUser& owner) {
        constexpr db::Statement kInsert{
            "INSERT INTO tbl_folder_name (id, user_id, app_env_id, name, workspace_id) VALUES ($1, $2, $3, $4, $5)",
            "INSERT INTO tbl_folder_name (id, user_id, app_env_id, name, workspace_id) VALUES (?, ?, ?, ?, ?)"};
        execute(kInsert, db::params(std::move(id), owner.id, text(tab_of_owner, "app_env_id"), std::move(name),
                                    text(tab_of_owner, "workspace_id")));
    }

    SignedInUser ann_, bob_;
};

}  // namespace korvi::test
