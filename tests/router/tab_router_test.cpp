/*
 * Drives the tab, sync log and sync config endpoints over HTTP, once for each engine in kEngines,
 * and compares status codes, bodies and stored rows. A test creates tabs through the create helper
 * as ann_ or bob_, changes them with put or with direct SQL, and reads them back through another
 * route. Direct SQL is used where the outcome depends on a stored date that the clock could not
 * give reliably. Expectations split on cloud() in two places, the folder lookup and the change
 * log.
 */
#include "router/collection_routes.hpp"
#include "service/workspace_rows.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>

namespace korvi::router {
namespace {

using test::ids_of;
using test::object_of;
using test::text;
namespace json = boost::json;

using test::error_body;
using test::HttpReply;
using TabRoutes = test::CollectionRoutes;

TEST_P(TabRoutes, CreateAnswersTheSavedRowWithItsDefaultsAndReferences) {
    json::object first = create(ann_);
    // The folder has to exist before the loop: one case refers to it by id, and another by the
    // name "Reports", which finds it only when cloud() is false.
    folder("fld_reports", "Reports", first, ann_);
    // The fields text is spliced into the request body as raw JSON. The value "refused" for folder
    // is a marker that sends the case down the 404 branch, not a folder id to compare.
    struct Case {
        std::string fields;
        std::string id;  // a regular expression
        std::string protocol, body_type, folder;
    };
    // An absent id or protocol gets a default, but a given one is kept even when empty: under
    // regex_match the empty pattern accepts only an empty id. For folder_id, " NULL " and
    // "UnDefined" both count as no folder, so blanks and letter case do not matter there, and "
    // fld_reports " is matched without its blanks.
    const std::vector<Case> cases = {
        {"", "tab_[0-9a-f]{32}", "http", "none", "<null>"},
        {R"("id":"")", "", "http", "none", "<null>"},
        {R"("id":"my tab","protocol":"","body_type":"json")", "my tab", "", "json", "<null>"},
        {R"("folder_id":" NULL ")", "tab_[0-9a-f]{32}", "http", "none", "<null>"},
        {R"("folder_id":"UnDefined")", "tab_[0-9a-f]{32}", "http", "none", "<null>"},
        {R"("folder_id":" fld_reports ")", "tab_[0-9a-f]{32}", "http", "none", "fld_reports"},
        // Locally a folder may be named, and an unknown one means none; the
        // cloud takes the text as an id and refuses an unknown one.
        {R"("folder_id":"Reports")", "tab_[0-9a-f]{32}", "http", "none", cloud() ? "refused" : "fld_reports"},
        {R"("folder_id":" Nowhere ")", "tab_[0-9a-f]{32}", "http", "none", cloud() ? "refused" : "<null>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        std::string body = R"({"app_env_id":"Dev","name":"Login","method_name":"POST")";
        // The comma goes in only with extra fields, since a trailing comma would make the JSON
        // invalid. The first case therefore closes right after "POST".
        if (!c.fields.empty()) body += "," + c.fields;
        ::testing::internal::CaptureStderr();
        // Stderr is captured around this one request, so output from the create and folder calls
        // above cannot disturb the checks below.
        HttpReply reply = post("/api/tabs", body + "}", ann_.token);
        std::string stderr_text = ::testing::internal::GetCapturedStderr();
        if (c.folder == "refused") {
            // Before any write, naming no table.
            std::string folder = c.fields.find("Reports") != std::string::npos ? "Reports" : "Nowhere";
            EXPECT_EQ(reply.status, 404) << reply.body;
            // The message carries the trimmed text: " Nowhere " is sent and "Nowhere" comes back.
            EXPECT_EQ(reply.body, error_body("NotFoundError", "Folder not found with id: " + folder));
            EXPECT_EQ(stderr_text.find("INSERT INTO tbl_new_tab"), std::string::npos) << stderr_text;
            continue;
        }
        json::object tab = object_of(reply);
        EXPECT_TRUE(std::regex_match(text(tab, "id"), std::regex(c.id))) << text(tab, "id");
        EXPECT_EQ(text(tab, "protocol"), c.protocol);
        EXPECT_EQ(text(tab, "body_type"), c.body_type);
        EXPECT_EQ(text(tab, "folder_id"), c.folder);
        EXPECT_EQ(stderr_text, "");
    }

    // Sixteen keys in their order, the environment and workspace made for the caller.
    std::vector<std::string> keys;
    // A Boost.JSON object iterates in insertion order, so the collected keys show the order in
    // which the reply listed them.
    for (const auto& member : first) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "app_env_id", "folder_id", "name", "method_name", "tab_name",
                                              "payload", "headers", "authorization", "color_code", "icons",
                                              "protocol", "body_type", "is_active", "created_at", "workspace_id"}));
    EXPECT_EQ(text(first, "workspace_id"), "ws_dev");
    // Hex digits and hyphens, 36 characters in all: the reply carries an id for the environment
    // and not the name a request gives.
    EXPECT_TRUE(std::regex_match(text(first, "app_env_id"), std::regex("[0-9a-f-]{36}")));
    EXPECT_EQ(first.at("is_active"), json::value(true));
    // Object equality in Boost.JSON ignores key order, which is why the order has its own check
    // above.
    EXPECT_EQ(object_of(harness().get("/api/tabs/" + text(first, "id"), ann_.token)), first);
}

// A second POST with a known id updates the stored row. Texts are replaced, including those left
// out, while the folder, environment, active flag and creation date stay as they were.
TEST_P(TabRoutes, RePostOfAnInactiveTabOverwritesItsTextsOnly) {
    json::object original = create(ann_, R"("id":"tab_keep","payload":"{\"a\":1}")");
    folder("fld_a", "A", original, ann_);
    // Put the tab into the folder and back-date it, so that a reset shows.
    constexpr db::Statement kFile{
        "UPDATE tbl_new_tab SET folder_id = 'fld_a', created_at = '2001-02-03 04:05:06' WHERE id = 'tab_keep'",
        "UPDATE tbl_new_tab SET folder_id = 'fld_a', created_at = '2001-02-03 04:05:06' WHERE id = 'tab_keep'"};
    execute(kFile);
    // A new tab is active, so it is switched off first. A second POST that brought back the
    // defaults would then show as true in the check below.
    ASSERT_EQ(put("/api/tabs/tab_keep", R"({"is_active":false})", ann_.token).status, 200);

    json::object again = object_of(post(
        "/api/tabs",
        R"({"id":"tab_keep","app_env_id":"Other","name":"Renamed","method_name":"GET","folder_id":"null"})",
        ann_.token));
    EXPECT_EQ(text(again, "name"), "Renamed");
    EXPECT_EQ(text(again, "method_name"), "GET");
    // The second POST names no payload, so the earlier {"a":1} becomes null. A PUT differs here:
    // it leaves a field alone when the body does not name it.
    EXPECT_EQ(text(again, "payload"), "<null>");
    // The text "null" means no folder for a new tab, yet here the stored folder stays. The
    // environment "Other" is passed over in the same way.
    EXPECT_EQ(text(again, "folder_id"), "fld_a");
    EXPECT_EQ(text(again, "app_env_id"), text(original, "app_env_id"));
    EXPECT_EQ(again.at("is_active"), json::value(false));
    // Only the start is compared, which leaves room for anything an engine prints after the
    // seconds.
    EXPECT_TRUE(text(again, "created_at").starts_with("2001-02-03 04:05:06")) << text(again, "created_at");
}

TEST_P(TabRoutes, UpdateTakesWhatIsGivenAndAnInactiveTabLeavesTheList) {
    json::object tab = create(ann_, R"("headers":"h1","color_code":"#fff")");
    std::string path = "/api/tabs/" + text(tab, "id");

    EXPECT_EQ(object_of(put(path, "{}", ann_.token)), tab) << "an empty body changes nothing";
    // An empty string is a value to store, not a sign to skip the field: headers goes from "h1" to
    // "", while color_code, which is not named, keeps "#fff".
    json::object changed = object_of(put(path, R"({"headers":"","name":"New","is_active":false})", ann_.token));
    EXPECT_EQ(text(changed, "headers"), "");
    EXPECT_EQ(text(changed, "name"), "New");
    EXPECT_EQ(text(changed, "color_code"), "#fff");
    EXPECT_EQ(changed.at("is_active"), json::value(false));
    // The list needs env_id to be present but does not filter by it: "x" names no environment made
    // here, and other tests still get their tabs with it.
    EXPECT_EQ(ids_of(get("/api/tabs?env_id=x", ann_.token)), std::vector<std::string>{});
    // Inactive tabs drop out of the list only. Reading one by its id still returns the full row.
    EXPECT_EQ(object_of(get(path, ann_.token)), changed);

    for (const char* method : {"GET", "PUT"}) {
        HttpReply missing = harness().request(method, "/api/tabs/nope", "{}", ann_.token,
                                              {{"content-type", "application/json"}});
        EXPECT_EQ(missing.status, 404) << method;
        EXPECT_EQ(missing.body, error_body("NotFoundError", "Tab not found with id: nope")) << method;
    }
}

TEST_P(TabRoutes, ListsAreOldestFirstAndFilterByWorkspaceIdOrName) {
    json::object a = create(ann_, R"("id":"t_a")");
    json::object b = create(ann_, R"("id":"t_b","workspace_id":" Side ")");
    json::object c = create(ann_, R"("id":"t_c")");
    // A statement holds one SQL text for each dialect: the first uses $1 and a cast, the second
    // uses question marks. Both take the parameters in the same order, date and then id.
    constexpr db::Statement kDate{"UPDATE tbl_new_tab SET created_at = $1::timestamp WHERE id = $2",
                                  "UPDATE tbl_new_tab SET created_at = ? WHERE id = ?"};
    execute(kDate, db::params(std::string("2020-01-03 00:00:00"), std::string("t_a")));
    execute(kDate, db::params(std::string("2020-01-01 00:00:00"), std::string("t_b")));
    execute(kDate, db::params(std::string("2020-01-02 00:00:00"), std::string("t_c")));

    // The dates give t_b, t_c, t_a, which differs from both the order of creation and the order of
    // the ids, so neither can pass for sorting by date.
    EXPECT_EQ(ids_of(get("/api/tabs?env_id=", ann_.token)), (std::vector<std::string>{"t_b", "t_c", "t_a"}));
    std::string side = text(b, "workspace_id");
    EXPECT_TRUE(side.starts_with("ws_")) << side;
    EXPECT_EQ(ids_of(get("/api/tabs?env_id=x&workspace_id=" + side, ann_.token)), std::vector<std::string>{"t_b"});
    // %20Side decodes to " Side" and finds the workspace made from " Side ", so the name is
    // matched without its outer blanks. The line before finds the same workspace by its generated
    // id.
    EXPECT_EQ(ids_of(get("/api/tabs?env_id=x&workspace_id=%20Side", ann_.token)), std::vector<std::string>{"t_b"});
    EXPECT_EQ(ids_of(get("/api/tabs?env_id=x&workspace_id=ws_dev", ann_.token)),
              (std::vector<std::string>{"t_c", "t_a"}));
    // An empty env_id is accepted above, but leaving the parameter out is a bad request.
    EXPECT_EQ(get("/api/tabs", ann_.token).status, 400);
}

// Another user's rows give three kinds of answer: 404 for a tab read or changed by id, an empty
// list for a foreign workspace filter, and 403 when a create or a user_id names something owned by
// someone else.
TEST_P(TabRoutes, NobodyReachesAnotherUsersRows) {
    json::object ann_tab = create(ann_, R"("id":"ann_tab","name":"Secret")");
    // This tab needs a workspace of its own. Both users have one with the id ws_dev, so that id
    // cannot tell whose rows are meant.
    json::object ann_side = create(ann_, R"("id":"ann_side","workspace_id":"Ann's")");
    folder("ann_folder", "Ann folder", ann_tab, ann_);
    json::object bob_tab = create(bob_, R"("id":"bob_tab")");
    EXPECT_EQ(text(bob_tab, "workspace_id"), "ws_dev");
    EXPECT_NE(text(bob_tab, "app_env_id"), text(ann_tab, "app_env_id")) << "each user their own environment";

    // Reads and changes of ann's tab look to bob as if it did not exist.
    EXPECT_EQ(get("/api/tabs/ann_tab", bob_.token).status, 404);
    EXPECT_EQ(put("/api/tabs/ann_tab", R"({"name":"Mine"})", bob_.token).status, 404);
    EXPECT_EQ(ids_of(get("/api/tabs?env_id=x", bob_.token)), std::vector<std::string>{"bob_tab"});
    // Ann has a tab under ws_dev too, so filtering by the workspace id alone would return both.
    EXPECT_EQ(ids_of(get("/api/tabs?env_id=x&workspace_id=ws_dev", bob_.token)), std::vector<std::string>{"bob_tab"});
    EXPECT_EQ(ids_of(get("/api/tabs?env_id=x&workspace_id=" + text(ann_side, "workspace_id"), bob_.token)),
              std::vector<std::string>{});

    // Naming ann's rows or ann herself is refused before anything is written.
    std::string forbidden = error_body("Forbidden", "You can only act on behalf of the signed-in user.");
    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"("id":"ann_tab")", "You do not have access to this request."},
        {R"("workspace_id":")" + text(ann_side, "workspace_id") + "\"", "You do not have access to this workspace."},
        {R"("folder_id":"ann_folder")", "You do not have access to this folder."},
        {R"("user_id":")" + ann_.id + "\"", "You can only act on behalf of the signed-in user."},
        {R"("user_id":"ann@example.test")", "You can only act on behalf of the signed-in user."},
    };
    for (const auto& [fields, message] : refused) {
        SCOPED_TRACE(fields);
        // Each refused create names the environment "Fresh", which no other request here uses. A
        // parent row written too early would show up in the count below.
        HttpReply reply = post("/api/tabs", R"({"app_env_id":"Fresh","name":"X","method_name":"GET",)" + fields + "}",
                               bob_.token);
        EXPECT_EQ(reply.status, 403);
        EXPECT_EQ(reply.body, error_body("Forbidden", message));
    }
    EXPECT_EQ(get("/api/tabs?env_id=x&user_id=" + ann_.id, bob_.token).body, forbidden);
    EXPECT_EQ(get("/api/sync/logs?user_id=" + ann_.id, bob_.token).body, forbidden);
    constexpr db::Statement kFresh{"SELECT COUNT(*)::text FROM tbl_app_environments WHERE name = 'Fresh'",
                                   "SELECT CAST(COUNT(*) AS TEXT) FROM tbl_app_environments WHERE name = 'Fresh'"};
    EXPECT_EQ(scalar(kFresh, {}), "0") << "no parent row was written for a refused create";
    EXPECT_EQ(text(object_of(get("/api/tabs/ann_tab", ann_.token)), "name"), "Secret");

    // The caller's own id or e-mail (any letter case) is the caller.
    EXPECT_EQ(create(bob_, R"("id":"bob_2","user_id":" BOB@example.test ")").at("id"), json::value("bob_2"));
    EXPECT_EQ(ids_of(get("/api/tabs?env_id=x&user_id=" + bob_.id, bob_.token)),
              (std::vector<std::string>{"bob_tab", "bob_2"}));

    // An active member of ann's workspace sees and changes its tabs.
    auto s = store();
    // The same list request returned nothing for bob earlier. The member row is what changes the
    // answer, and it also lets him update the tab.
    run(test::workspace_rows::member(s, text(ann_side, "workspace_id"), bob_.id, bob_.email, "Editor", "active"));
    EXPECT_EQ(ids_of(get("/api/tabs?env_id=x&workspace_id=" + text(ann_side, "workspace_id"), bob_.token)),
              std::vector<std::string>{"ann_side"});
    EXPECT_EQ(put("/api/tabs/ann_side", R"({"name":"Shared"})", bob_.token).status, 200);

    for (auto [method, path] : std::vector<std::pair<const char*, const char*>>{
             {"GET", "/api/tabs?env_id=x"}, {"POST", "/api/tabs"}, {"GET", "/api/tabs/ann_tab"},
             {"PUT", "/api/tabs/ann_tab"}, {"GET", "/api/sync/logs"}, {"GET", "/api/sync/config"}}) {
        // ann_tab exists, so a 401 here comes from the missing token and not from a failed lookup.
        EXPECT_EQ(harness().request(method, path, "{}", {}, {{"content-type", "application/json"}}).status, 401)
            << method << " " << path;
    }
}

TEST_P(TabRoutes, SyncLogListsTheCallersLocalChangesNewestFirst) {
    json::object tab = create(ann_, R"("id":"t1","name":"Login","method_name":"POST")");
    put("/api/tabs/t1", R"({"name":"Login2"})", ann_.token);
    create(bob_, R"("id":"t2")");
    // Plain auto gives entries its own array. A reference would point into the parsed value, which
    // is gone at the end of this statement.
    auto entries = json::parse(get("/api/sync/logs", ann_.token).body).as_array();
    if (cloud()) {
        EXPECT_TRUE(entries.empty()) << "changes made in the cloud are not logged";
        return;
    }
    // Ann made two changes and bob one, so a count of two shows that his create is left out. The
    // test stops here on a mismatch, because the lookups by action need both entries.
    ASSERT_EQ(entries.size(), 2u);
    // Same second: which one comes first is open, so look them up by action.
    std::map<std::string, json::object> by_action;
    for (auto& e : entries) by_action[std::string(e.as_object().at("action").as_string())] = e.as_object();
    const json::object& created = by_action.at("CREATE");
    EXPECT_EQ(text(created, "user_id"), ann_.id);
    EXPECT_EQ(text(created, "entity_type"), "tab");
    EXPECT_EQ(text(created, "details"), "Created request 'Login' (POST)");
    EXPECT_EQ(text(created, "previous_state"), "<null>");
    // The state is a JSON text inside a JSON string, so it is parsed again before it is compared
    // with the tab that the create returned.
    EXPECT_EQ(json::parse(text(created, "new_state")), json::value(tab));
    EXPECT_NE(text(created, "new_state").find("\n  \"id\": \"t1\""), std::string::npos) << "pretty, two spaces";
    const json::object& updated = by_action.at("UPDATE");
    // The PUT sent only a name, so the POST in this text comes from the stored row.
    EXPECT_EQ(text(updated, "details"), "Updated request 'Login2' (POST)");
    EXPECT_EQ(json::parse(text(updated, "previous_state")), json::value(tab));
    EXPECT_TRUE(std::regex_match(text(updated, "id"), std::regex("log_[0-9a-f]{32}")));
    EXPECT_TRUE(std::regex_match(text(updated, "created_at"), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));

    EXPECT_EQ(get("/api/sync/logs?limit=0", ann_.token).body, "[]");
    EXPECT_EQ(json::parse(get("/api/sync/logs?limit=1", ann_.token).body).as_array().size(), 1u);
    // A limit of 0 gives nothing and 1 cuts the list to one entry, but -1 lifts the limit and both
    // entries come back.
    EXPECT_EQ(json::parse(get("/api/sync/logs?limit=-1", ann_.token).body).as_array().size(), 2u);
    HttpReply bad = get("/api/sync/logs?limit=abc", ann_.token);
    EXPECT_EQ(bad.status, 400);
    EXPECT_TRUE(bad.body.starts_with("Failed to deserialize query string")) << bad.body;
}

TEST_P(TabRoutes, EveryWriteAnnouncesOneEventForItsWorkspace) {
    // The subscription comes before the first write, so that the create's event is received as
    // well.
    auto events = harness().state().workspace_events.subscribe();
    json::object tab = create(ann_, R"("workspace_id":"Events")");
    put("/api/tabs/" + text(tab, "id"), R"({"name":"x"})", ann_.token);
    HttpReply refused = put("/api/tabs/nope", "{}", ann_.token);
    ASSERT_EQ(refused.status, 404);
    std::vector<std::string> seen;
    while (auto e = events.try_receive()) seen.push_back(std::get<std::string>(*e));
    // One create and one update make two events; the refused PUT adds none. The loop above does
    // not wait, so an event has to be queued by the time its reply arrives.
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& e : seen) {
        auto o = json::parse(e).as_object();
        EXPECT_EQ(text(o, "workspace_id"), text(tab, "workspace_id"));
        EXPECT_EQ(text(o, "type"), "collections_updated");
    }
}

TEST_P(TabRoutes, SyncConfigReadsTheSettingEachTime) {
    // "1" and "true" in any letter case switch it on. Blanks are not trimmed, so " true" counts as
    // off, as do "yes" and an unset variable.
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {"1", true}, {"TRUE", true}, {"True", true}, {" true", false}, {"yes", false}, {std::nullopt, false}};
    for (const auto& [value, expected] : cases) {
        if (value) {
            env.set("ENABLE_AUTO_SYNC", *value);
        } else {
            env.unset("ENABLE_AUTO_SYNC");
        }
        EXPECT_EQ(get("/api/sync/config", ann_.token).body,
                  std::string(R"({"enable_auto_sync":)") + (expected ? "true" : "false") + "}")
            << value.value_or("<unset>");
    }
}

// Runs each TEST_P above once per engine, with engine_name supplying the suffix of the test's
// name.
INSTANTIATE_TEST_SUITE_P(Engines, TabRoutes, test::kEngines, test::engine_name);

}  // namespace
}  // namespace korvi::router
