#include "router/collection_routes.hpp"
#include "support/captured_log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

namespace korvi::router {
namespace {

namespace json = boost::json;
using test::error_body;
using test::HttpReply;
using test::ids_of;
using test::object_of;
using test::text;
using FolderRoutes = test::CollectionRoutes;

// Yields the kind of the deleted row, "folder" or "tab", so one query proves both that a tombstone
// exists and that it has the right type.
constexpr db::Statement kTombstone{
    "SELECT entity_type FROM tbl_deleted_records WHERE id = $1",
    "SELECT entity_type FROM tbl_deleted_records WHERE id = ?"};
// The cloud text casts the timestamp because the tests compare it as a string prefix.
constexpr db::Statement kTombstoneTime{
    "SELECT deleted_at::text FROM tbl_deleted_records WHERE id = $1",
    "SELECT deleted_at FROM tbl_deleted_records WHERE id = ?"};
// Moves a tombstone back to 2001, so that a later refresh of its time shows at once, without
// waiting for the clock to advance.
constexpr db::Statement kOldTombstone{
    "UPDATE tbl_deleted_records SET deleted_at = '2001-01-01 00:00:00+00' WHERE id = $1",
    "UPDATE tbl_deleted_records SET deleted_at = '2001-01-01 00:00:00' WHERE id = ?"};
// Counting returns one row even when the folder is gone, so a deleted folder reads as "0". The
// cast is there because scalar results are compared as strings.
constexpr db::Statement kFolderCount{"SELECT COUNT(*)::text FROM tbl_folder_name WHERE id = $1",
                                     "SELECT CAST(COUNT(*) AS TEXT) FROM tbl_folder_name WHERE id = ?"};
// A tab at the root has a NULL folder, which is turned into the same "<null>" marker that text()
// gives for a JSON null. This tells a tab that was kept at the root from one still filed in a
// folder.
constexpr db::Statement kTabFolder{"SELECT COALESCE(folder_id, '<null>') FROM tbl_new_tab WHERE id = $1",
                                   "SELECT COALESCE(folder_id, '<null>') FROM tbl_new_tab WHERE id = ?"};
constexpr db::Statement kTabCount{"SELECT COUNT(*)::text FROM tbl_new_tab WHERE id = $1",
                                  "SELECT CAST(COUNT(*) AS TEXT) FROM tbl_new_tab WHERE id = ?"};

TEST_P(FolderRoutes, CreateDecidesKindParentColourAndIcons) {
    json::object parent = create_folder(ann_, R"("id":"fld-p","name":"Parent Name")");
    EXPECT_EQ(text(parent, "icons"), "collection");
    struct Case {
        std::string fields;
        std::string parent;  // "refused": a parent id no folder has (404)
        std::string color, icons;
    };
    const std::string refused = "refused";
    const std::vector<Case> cases = {
        {R"("parent_id":"null")", "<null>", "#6366f1", "collection"},
        {R"("parent_id":"undefined")", "<null>", "#6366f1", "collection"},
        {R"("parent_id":"")", "<null>", "#6366f1", "collection"},
        {R"("parent_id":"   ")", "<null>", "#6366f1", "collection"},
        // Only the local store reads letter case and blanks loosely, and looks names up.
        {R"("parent_id":"NULL")", cloud() ? refused : "<null>", "#6366f1", "collection"},
        {R"("parent_id":" fld-p ")", cloud() ? refused : "fld-p", "#8b5cf6", "folder"},
        {R"("parent_id":"  Parent Name  ")", cloud() ? refused : "fld-p", "#8b5cf6", "folder"},
        {R"("parent_id":"nohyphen")", cloud() ? refused : "<null>", "#6366f1", "collection"},
        {R"("parent_id":"folder_x")", refused, "", ""},
        {R"("parent_id":"fld-p")", "fld-p", "#8b5cf6", "folder"},
        {R"("color_code":"folder")", "<null>", "#6366f1", "folder"},
        {R"("color_code":" red ","parent_id":"fld-p")", "fld-p", "#8b5cf6", "folder"},
        {R"("color_code":" #abc ","icons":" star ")", "<null>", "#abc", "star"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        HttpReply reply = post("/api/folders", with_defaults(c.fields, false), ann_.token);
        if (c.parent == refused) {
            // A parent id no folder has, refused before any write, naming no table.
            EXPECT_EQ(reply.status, 404) << reply.body;
            EXPECT_TRUE(reply.body.starts_with(R"({"error":{"message":"Folder not found with id: )")) << reply.body;
            continue;
        }
        json::object folder = object_of(reply);
        EXPECT_EQ(text(folder, "parent_id"), c.parent);
        EXPECT_EQ(text(folder, "color_code"), c.color);
        EXPECT_EQ(text(folder, "icons"), c.icons);
        EXPECT_EQ(text(folder, "parent_name"), c.parent == "fld-p" ? "Parent Name" : "<null>");
        EXPECT_TRUE(std::regex_match(text(folder, "id"), std::regex(cloud() ? "folder-[0-9]{13}" : "folder_[0-9a-f]{32}")))
            << text(folder, "id");
    }

    std::vector<std::string> keys;
    for (const auto& member : parent) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "user_id", "app_env_id", "parent_id", "name", "created_at",
                                              "color_code", "icons", "parent_name", "workspace_id"}));
    EXPECT_EQ(text(parent, "user_id"), ann_.id);
    EXPECT_EQ(text(parent, "workspace_id"), "ws_dev");
}

// Posting an id that exists updates that folder instead of failing. The name is replaced, but
// owner, environment and creation time stay as first written.
TEST_P(FolderRoutes, RePostKeepsOwnerEnvironmentAndCreationTime) {
    json::object original = create_folder(ann_, R"("id":"fld-keep","name":"Old")");
    constexpr db::Statement kBackDate{
        "UPDATE tbl_folder_name SET created_at = '2001-02-03 04:05:06' WHERE id = 'fld-keep'",
        "UPDATE tbl_folder_name SET created_at = '2001-02-03 04:05:06' WHERE id = 'fld-keep'"};
    // Without the old date, a creation time wrongly reset by the second post could fall in the
    // same second as the first and pass unnoticed.
    execute(kBackDate);
    json::object again = create_folder(ann_, R"("id":"fld-keep","name":"New","app_env_id":"Other")");
    EXPECT_EQ(text(again, "name"), "New");
    EXPECT_EQ(text(again, "user_id"), ann_.id);
    EXPECT_EQ(text(again, "app_env_id"), text(original, "app_env_id"));
    // Only the prefix is compared, because the text form of a cloud timestamp may carry more after
    // the seconds, such as an offset.
    EXPECT_TRUE(text(again, "created_at").starts_with("2001-02-03 04:05:06")) << text(again, "created_at");
}

// The cloud takes its made-up ids from the clock, so two creations in one millisecond want the
// same id. Since a post with a known id updates that folder, a clash would silently replace
// someone's folder unless the route moves on to a free id.
TEST_P(FolderRoutes, TwoMadeUpCloudIdsInOneMillisecondNeverOverwriteAFolder) {
    if (!cloud()) GTEST_SKIP() << "made-up ids of the local store are random";
    // The seed is needed only for its app_env_id, which the rows inserted by SQL below must also
    // have.
    json::object seed = create_folder(ann_, R"("id":"seed")");
    // Every id of the next 300 milliseconds is taken already.
    std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    constexpr db::Statement kTaken{
        "INSERT INTO tbl_folder_name (id, user_id, app_env_id, name) SELECT 'folder-' || ($1::bigint + g), $2, $3, "
        "'Taken' FROM generate_series(0, 299) g",
        ""};
    // Fills the ids now to now + 299. With now = 1700000000000, the taken ids run from
    // folder-1700000000000 to folder-1700000000299.
    execute(kTaken, db::params(now, ann_.id, text(seed, "app_env_id")));
    json::object made = create_folder(ann_, R"("name":"Fresh")");
    std::string id = text(made, "id");
    ASSERT_TRUE(id.starts_with("folder-"));
    // Skips the 7 characters of "folder-" and reads the rest as a number. The first free id is now
    // + 300, and a creation that happens later than that gives a larger number, so the check does
    // not depend on the speed of the run.
    EXPECT_GE(std::stoll(id.substr(7)), now + 300) << id;
    // An overwritten row would now be called "Fresh" and the count would drop to 299. The local
    // text is empty because the test has already been skipped on that store.
    constexpr db::Statement kTakenCount{"SELECT COUNT(*)::text FROM tbl_folder_name WHERE name = 'Taken'", ""};
    EXPECT_EQ(scalar(kTakenCount, {}), "300");
}

// Checks which fields an update derives and which it leaves alone. The colour words set the colour
// pair of their kind, but an update of the parent alone does not touch colour or icons.
TEST_P(FolderRoutes, UpdateMapsColourWordsAndParents) {
    create_folder(ann_, R"("id":"fld-root","name":"Root")");
    json::object folder = create_folder(ann_, R"("id":"fld-u","name":"U","parent_id":"fld-root","icons":"box")");
    struct Case {
        std::string body;
        std::string parent, color, icons;
    };
    // The cases run in this order against one folder, so each expected row includes what the
    // earlier ones left; adding or moving a case changes those after it. The bare word
    // "collection" also sets the icons, while " collection " with blanks sets only the colour and
    // the icons stay "box" from the case before. Empty icons are stored as empty, and a folder
    // named as its own parent ends up with none, which prevents a cycle of one.
    const std::vector<Case> cases = {
        {R"({"color_code":"collection"})", "fld-root", "#6366f1", "collection"},
        {R"({"color_code":"folder"})", "fld-root", "#8b5cf6", "folder"},
        {R"({"color_code":" folder ","icons":"box"})", "fld-root", "#8b5cf6", "box"},
        {R"({"color_code":" collection "})", "fld-root", "#6366f1", "box"},
        {R"({"color_code":"red","icons":""})", "fld-root", "#6366f1", ""},
        {R"({"parent_id":"fld-u"})", "<null>", "#6366f1", ""},
        {R"({"parent_id":"fld-root"})", "fld-root", "#6366f1", ""},
        {R"({"parent_id":""})", "<null>", "#6366f1", ""},
        {R"({})", "<null>", "#6366f1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        json::object saved = object_of(put("/api/folders/fld-u", c.body, ann_.token));
        EXPECT_EQ(text(saved, "parent_id"), c.parent);
        EXPECT_EQ(text(saved, "color_code"), c.color);
        EXPECT_EQ(text(saved, "icons"), c.icons);
        // No case sends a name, so this shows that fields left out of the body keep their value.
        EXPECT_EQ(text(saved, "name"), "U");
    }
    HttpReply missing = put("/api/folders/nope", R"({"name":"x"})", ann_.token);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, error_body("NotFoundError", "Folder not found with id: nope"));
    EXPECT_EQ(text(folder, "parent_name"), "Root");

    // An empty update is still an update: logged locally and announced.
    auto events = harness().state().workspace_events.subscribe();
    put("/api/folders/fld-u", "{}", ann_.token);
    EXPECT_TRUE(events.try_receive().has_value());
    // The log words the entry by whether the folder has a parent after the update, not by its
    // colour. Of the nine cases, the self parent, the empty parent and the empty body leave it
    // without one, and the empty update above makes the fourth entry.
    if (!cloud()) {
        // Three updates of the table left it a collection, and this one.
        EXPECT_EQ(sync_log_entry("Updated collection 'U'").size(), 4u);
    }
}

// The tree is coll, then sub, then grand, with one tab in each. All three folders go, but tabs are
// deleted only down to the direct child: t_coll and t_sub disappear, while t_grand stays and loses
// its folder.
TEST_P(FolderRoutes, DeletingAFolderTakesItsChildrenAndTheirTabsAndLeavesGrandchildTabsAtTheRoot) {
    create_folder(ann_, R"("id":"coll","name":"Coll")");
    create_folder(ann_, R"("id":"sub","name":"Sub","parent_id":"coll")");
    create_folder(ann_, R"("id":"grand","name":"Grand","parent_id":"sub")");
    // Builds the fields of each tab from raw string pieces, for example
    // "id":"t_sub","folder_id":"sub" on the second pass.
    for (auto [tab, folder] : {std::pair{"t_coll", "coll"}, {"t_sub", "sub"}, {"t_grand", "grand"}})
        create(ann_, std::string(R"("id":")") + tab + R"(","folder_id":")" + folder + "\"");

    // Subscribed after the tree is built, because the test goes on to require that exactly one
    // event arrives.
    auto events = harness().state().workspace_events.subscribe();
    EXPECT_EQ(del("/api/folders/coll", ann_.token).body, "true");
    for (const char* id : {"coll", "sub", "grand"}) EXPECT_EQ(scalar(kFolderCount, db::params(std::string(id))), "0") << id;
    EXPECT_EQ(scalar(kTabCount, db::params(std::string("t_coll"))), "0");
    EXPECT_EQ(scalar(kTabCount, db::params(std::string("t_sub"))), "0");
    EXPECT_EQ(scalar(kTabFolder, db::params(std::string("t_grand"))), "<null>") << "kept, at the root";
    EXPECT_EQ(scalar(kTombstone, db::params(std::string("coll"))), "folder");
    auto event = events.try_receive();
    ASSERT_TRUE(event.has_value());
    // The event holds JSON text, so the workspace is found by searching the string; std::get
    // throws if the event carries another alternative.
    EXPECT_NE(std::get<std::string>(*event).find(R"("workspace_id":"ws_dev")"), std::string::npos);
    EXPECT_FALSE(events.try_receive().has_value()) << "one event";

    if (cloud()) {
        // The cloud leaves only the folder's own tombstone.
        constexpr db::Statement kAll{"SELECT COUNT(*)::text FROM tbl_deleted_records", ""};
        EXPECT_EQ(scalar(kAll, {}), "1");
        // What follows holds for the local store only, which also writes tombstones for the child
        // folder and the deleted tabs and keeps a sync log.
        return;
    }
    EXPECT_EQ(scalar(kTombstone, db::params(std::string("sub"))), "folder");
    EXPECT_EQ(scalar(kTombstone, db::params(std::string("t_coll"))), "tab");
    EXPECT_EQ(scalar(kTombstone, db::params(std::string("t_sub"))), "tab");
    // The pattern matches both "grand" and "t_grand". Neither leaves a tombstone: the tab still
    // exists, and the grandchild folder goes without a record of its own.
    constexpr db::Statement kGrand{"", "SELECT CAST(COUNT(*) AS TEXT) FROM tbl_deleted_records WHERE id LIKE '%grand'"};
    EXPECT_EQ(scalar(kGrand, {}), "0");
    auto entries = sync_log_entry("Deleted collection 'Coll' (local + cloud)");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(text(entries[0], "action"), "DELETE_EVERYONE");
    EXPECT_EQ(text(entries[0], "entity_type"), "collection");
}

// A delete is recorded even when no row was there to remove. Only the answer differs: the cloud
// says true regardless, the local store says whether it found something.
TEST_P(FolderRoutes, DeletingWhatDoesNotExistLeavesATombstoneAndAnswersAsTheStoreDoes) {
    const std::string expected = cloud() ? "true" : "false";
    auto events = harness().state().workspace_events.subscribe();
    EXPECT_EQ(del("/api/folders/ghost", ann_.token).body, expected);
    EXPECT_EQ(del("/api/tabs/ghost_tab", ann_.token).body, expected);
    EXPECT_EQ(scalar(kTombstone, db::params(std::string("ghost"))), "folder");
    EXPECT_EQ(scalar(kTombstone, db::params(std::string("ghost_tab"))), "tab");
    // One event is due for each of the two deletes. With no row to read a workspace from, the
    // event names "all".
    for (int i = 0; i < 2; ++i) {
        auto e = events.try_receive();
        ASSERT_TRUE(e.has_value());
        EXPECT_NE(std::get<std::string>(*e).find(R"("workspace_id":"all")"), std::string::npos);
    }

    // Deleting again: the local store refreshes the time, the cloud keeps the first.
    execute(kOldTombstone, db::params(std::string("ghost")));
    del("/api/folders/ghost", ann_.token);
    std::string time = scalar(kTombstoneTime, db::params(std::string("ghost")));
    // Both sides are booleans: on the cloud the 2001 date must still be there (true equals true),
    // and locally it must have been replaced (false equals false).
    EXPECT_EQ(time.starts_with("2001-01-01"), cloud()) << time;
}

// Here the row exists, so its workspace can be announced and its last state logged, in contrast to
// the delete of an unknown tab.
TEST_P(FolderRoutes, DeletingATabLogsItsOwnerAndAnnouncesItsWorkspace) {
    json::object tab = create(ann_, R"("id":"gu","name":"Get users","method_name":"GET","workspace_id":"W")");
    auto events = harness().state().workspace_events.subscribe();
    EXPECT_EQ(del("/api/tabs/gu", ann_.token).body, "true");
    EXPECT_EQ(get("/api/tabs/gu", ann_.token).status, 404);
    EXPECT_EQ(scalar(kTombstone, db::params(std::string("gu"))), "tab");
    auto e = events.try_receive();
    ASSERT_TRUE(e.has_value());
    // The expected workspace is read from the reply to the creation, so the test does not assume
    // how the posted value was stored.
    EXPECT_NE(std::get<std::string>(*e).find(text(tab, "workspace_id")), std::string::npos);
    // The second delete finds nothing and so gives the answer for a missing row; it must not add
    // another log entry, which the count below checks.
    EXPECT_EQ(del("/api/tabs/gu", ann_.token).body, cloud() ? "true" : "false");
    if (cloud()) return;
    auto entries = sync_log_entry("Deleted request 'Get users' (GET) (local + cloud)");
    ASSERT_EQ(entries.size(), 1u) << "only the delete that found the tab";
    const json::object& entry = entries[0];
    EXPECT_EQ(text(entry, "user_id"), ann_.id);
    // The log stores the former row as JSON text. Parsing it first makes this a comparison of
    // values, in which the order of the members does not matter.
    EXPECT_EQ(json::parse(text(entry, "previous_state")), json::value(tab));
    EXPECT_EQ(text(entry, "new_state"), "<null>");
}

// The local delete of a folder is all or nothing: when one step fails, the child folder, the tab's
// link and the tombstones must be as before.
TEST_P(FolderRoutes, AFailingFolderDeleteChangesNothingLocally) {
    if (cloud()) GTEST_SKIP() << "the cloud deletes step by step, as documented";
    create_folder(ann_, R"("id":"keep","name":"Keep")");
    create_folder(ann_, R"("id":"keep_child","name":"Child","parent_id":"keep")");
    create(ann_, R"("id":"keep_tab","folder_id":"keep")");
    // The trigger stops the removal of the row "keep" alone and lets other folders go. The child
    // could therefore be deleted, and finding it afterwards shows that no partial work was kept.
    run(harness().state().sqlite_pool.execute_batch(
        "CREATE TRIGGER no_delete BEFORE DELETE ON tbl_folder_name WHEN OLD.id = 'keep' "
        "BEGIN SELECT RAISE(ABORT, 'forced'); END"));
    HttpReply reply = del("/api/folders/keep", ann_.token);
    EXPECT_EQ(reply.status, 500);
    EXPECT_NE(reply.body.find("DatabaseError"), std::string::npos);
    EXPECT_EQ(scalar(kFolderCount, db::params(std::string("keep_child"))), "1");
    EXPECT_EQ(scalar(kTabFolder, db::params(std::string("keep_tab"))), "keep");
    constexpr db::Statement kAll{"", "SELECT CAST(COUNT(*) AS TEXT) FROM tbl_deleted_records"};
    EXPECT_EQ(scalar(kAll, {}), "0");
}

// Bob gets the same answers for ann's rows as for rows that do not exist: empty lists, 404 on an
// update and the store's usual answer to a delete. Only naming her folder as a parent, or reusing
// its id, is answered with Forbidden.
TEST_P(FolderRoutes, AnotherUsersFolderIsNeitherListedNorChangedNorUsable) {
    json::object folder = create_folder(ann_, R"("id":"ann_f","name":"Ann's")");
    create(ann_, R"("id":"ann_t","folder_id":"ann_f")");
    EXPECT_EQ(ids_of(get("/api/folders?env_id=x", bob_.token)), std::vector<std::string>{});
    EXPECT_EQ(get("/api/collections/tree?env_id=x", bob_.token).body, R"({"folders":[],"root_tabs":[]})");
    EXPECT_EQ(ids_of(get("/api/tabs/with-folder?env_id=x", bob_.token)), std::vector<std::string>{});
    EXPECT_EQ(put("/api/folders/ann_f", R"({"name":"Bob's"})", bob_.token).status, 404);
    EXPECT_EQ(del("/api/folders/ann_f", bob_.token).body, cloud() ? "true" : "false");
    EXPECT_EQ(del("/api/tabs/ann_t", bob_.token).body, cloud() ? "true" : "false");
    EXPECT_EQ(scalar(kFolderCount, db::params(std::string("ann_f"))), "1");
    EXPECT_EQ(scalar(kTabCount, db::params(std::string("ann_t"))), "1");
    constexpr db::Statement kAll{"SELECT COUNT(*)::text FROM tbl_deleted_records",
                                 "SELECT CAST(COUNT(*) AS TEXT) FROM tbl_deleted_records"};
    // An id that is unknown does get a tombstone, so the store has to tell a missing row from one
    // that belongs to somebody else.
    EXPECT_EQ(scalar(kAll, {}), "0") << "no tombstone for a row the caller may not see";

    const std::string no_access = error_body("Forbidden", "You do not have access to this folder.");
    EXPECT_EQ(post("/api/folders", R"({"app_env_id":"Dev","name":"X","parent_id":"ann_f"})", bob_.token).body,
              no_access);
    // Posting a known id is an update, so without the ownership check this request would rename
    // ann's folder.
    EXPECT_EQ(post("/api/folders", R"({"app_env_id":"Dev","name":"X","id":"ann_f"})", bob_.token).body, no_access);
    create_folder(bob_, R"("id":"bob_f")");
    EXPECT_EQ(put("/api/folders/bob_f", R"({"parent_id":"ann_f"})", bob_.token).body, no_access);
    EXPECT_EQ(get("/api/folders?env_id=x&user_id=" + ann_.id, bob_.token).status, 403);
    // After all of bob's attempts, ann still sees her tab in its folder and her folder in the
    // list.
    EXPECT_EQ(text(object_of(get("/api/tabs/ann_t", ann_.token)), "folder_id"), "ann_f");
    EXPECT_EQ(ids_of(get("/api/folders?env_id=x", ann_.token)), std::vector<std::string>{text(folder, "id")});
}

// The tree is one level deep: a child folder such as c is listed beside its parent p, not inside
// it, and points to it through its parent fields.
TEST_P(FolderRoutes, TreeHangsEachListedTabUnderItsFolder) {
    EXPECT_EQ(get("/api/collections/tree?env_id=x", ann_.token).body, R"({"folders":[],"root_tabs":[]})");
    create_folder(ann_, R"("id":"p","name":"P")");
    create_folder(ann_, R"("id":"c","name":"C","parent_id":"p")");
    create_folder(ann_, R"("id":"e","name":"Empty")");
    create(ann_, R"("id":"in_p","folder_id":"p")");
    create(ann_, R"("id":"in_c","folder_id":"c")");
    create(ann_, R"("id":"root")");
    // A tab of ann's in bob's folder: the folder is not listed, so neither is the tab.
    create_folder(bob_, R"("id":"bobs","name":"Bobs")");
    create(ann_, R"("id":"stray")");
    // The link to bob's folder is written straight into the table, without going through the tab
    // routes.
    constexpr db::Statement kStray{"UPDATE tbl_new_tab SET folder_id = 'bobs' WHERE id = 'stray'",
                                   "UPDATE tbl_new_tab SET folder_id = 'bobs' WHERE id = 'stray'"};
    execute(kStray);

    json::value tree = json::parse(get("/api/collections/tree?env_id=x", ann_.token).body);
    // Pairs each folder id with the ids of its tabs, in reply order, so one comparison covers the
    // sorting, the empty folder and the placing of the tabs.
    std::vector<std::pair<std::string, std::vector<std::string>>> shape;
    for (const auto& f : tree.at("folders").as_array()) {
        std::vector<std::string> tabs;
        for (const auto& t : f.at("tabs").as_array()) tabs.emplace_back(t.at("id").as_string());
        shape.emplace_back(std::string(f.at("id").as_string()), tabs);
    }
    // By name: C, Empty, P.
    EXPECT_EQ(shape, (std::vector<std::pair<std::string, std::vector<std::string>>>{
                         {"c", {"in_c"}}, {"e", {}}, {"p", {"in_p"}}}));
    std::vector<std::string> root;
    for (const auto& t : tree.at("root_tabs").as_array()) root.emplace_back(t.at("id").as_string());
    // The stray tab must not turn up here either: a tab whose folder is not listed is left out and
    // is not moved to the root.
    EXPECT_EQ(root, std::vector<std::string>{"root"});
    EXPECT_EQ(text(tree.at("folders").as_array().at(0).as_object(), "parent_name"), "P");
}

TEST_P(FolderRoutes, TabsWithFolderCarryTheirFoldersLooks) {
    create_folder(ann_, R"("id":"wf_p","name":"P")");
    create_folder(ann_, R"("id":"wf","name":"F","parent_id":"wf_p","color_code":"#123","icons":"i")");
    create(ann_, R"("id":"with","folder_id":"wf")");
    create(ann_, R"("id":"without")");
    create(ann_, R"("id":"off")");
    // An inactive tab is left out of this listing, which is why "off" is missing from the expected
    // ids.
    put("/api/tabs/off", R"({"is_active":false})", ann_.token);

    HttpReply reply = get("/api/tabs/with-folder?env_id=x", ann_.token);
    json::value list = json::parse(reply.body);
    ASSERT_EQ(ids_of(reply), (std::vector<std::string>{"with", "without"}));
    const json::object& with = list.as_array().at(0).as_object();
    std::vector<std::string> keys;
    for (const auto& m : with) keys.emplace_back(m.key());
    // The folder's columns are added to the tab's own under separate names, so color_code and
    // icons remain the tab's. The parent_id is that of the folder, here wf_p.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "app_env_id", "folder_id", "name", "method_name", "tab_name",
                                              "payload", "headers", "authorization", "color_code", "icons",
                                              "protocol", "body_type", "is_active", "created_at", "folder_name",
                                              "folder_color", "folder_icons", "parent_id", "workspace_id"}));
    EXPECT_EQ(text(with, "folder_name"), "F");
    EXPECT_EQ(text(with, "folder_color"), "#123");
    EXPECT_EQ(text(with, "folder_icons"), "i");
    EXPECT_EQ(text(with, "parent_id"), "wf_p");
    const json::object& without = list.as_array().at(1).as_object();
    // A tab at the root keeps the same members with null values, so a client can read them without
    // testing for their presence.
    for (const char* key : {"folder_id", "folder_name", "folder_color", "folder_icons", "parent_id"})
        EXPECT_EQ(text(without, key), "<null>") << key;
    // The %20 decodes to a blank on either side of the id, which the route must trim to match
    // ws_dev.
    EXPECT_EQ(ids_of(get("/api/tabs/with-folder?env_id=x&workspace_id=%20ws_dev%20", ann_.token)),
              (std::vector<std::string>{"with", "without"}));
}

// Runs the whole suite once for each engine in kEngines; without it no test body above would be
// executed.
INSTANTIATE_TEST_SUITE_P(Engines, FolderRoutes, test::kEngines, test::engine_name);

}  // namespace
}  // namespace korvi::router
