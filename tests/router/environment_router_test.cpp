/*
 * Exercises the environment and key-value routes of the running server against each storage
 * engine, checking replies and then the stored rows. Setup goes through the routes where a
 * signed-in user can do it, and straight into the store for rows such a user could not make.
 * Counts are read directly from the tables, so access rules cannot hide a row that a refused
 * request left or removed. Where PostgreSQL and SQLite differ, cloud() selects the expected result
 * inside the test. The forced triggers make a chosen statement fail, to show that errors are
 * reported and stored data stays as it was.
 */
#include "router/collection_routes.hpp"
#include "service/workspace_access.hpp"
#include "service/workspace_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

namespace korvi::router {
namespace {

namespace json = boost::json;
namespace rows = test::workspace_rows;
using test::error_body;
using test::HttpReply;
using test::ids_of;
using test::object_of;
using test::SignedInUser;
using test::text;

// The same text serves a missing environment and one the caller may not reach, so a reply does not
// reveal which it was. The key appears as decoded and untrimmed: "%20Dev" is reported as " Dev".
std::string not_found(const std::string& key) {
    return error_body("NotFoundError", "Environment not found with id or name: " + key);
}
const std::string kNoAccess =
    error_body("Forbidden", std::string(service::workspace_access::kNoAccess));

// Runs once per engine through TEST_P; Ann and Bob are signed in anew by the base fixture's SetUp.
class EnvironmentRoutes : public test::CollectionRoutes {
protected:
    // A workspace of the user's, made through the route; its id.
    std::string workspace(const SignedInUser& owner, const std::string& name) {
        // The name is pasted into the JSON text unescaped, so it must not contain a double quote
        // or a backslash.
        return text(object_of(post("/api/workspaces", R"({"name":")" + name + "\"}", owner.token)), "id");
    }
    // Takes the members without the outer braces and returns the raw reply, so that refusals can
    // be checked as well as successes.
    HttpReply create_env(const SignedInUser& user, const std::string& fields) {
        return post("/api/environments", "{" + fields + "}", user.token);
    }
    // Creating the same name in the same workspace again returns the existing row's id, so a test
    // that needs two environments must give two names.
    std::string env(const SignedInUser& user, const std::string& workspace_id, const std::string& name = "Dev") {
        return text(object_of(create_env(user, R"("workspace_id":")" + workspace_id + R"(","name":")" + name + "\"")),
                    "id");
    }
    std::string key_value(const SignedInUser& user, const std::string& env_id, const std::string& key = "API_URL") {
        return text(object_of(post("/api/environments/key-values",
                                   R"({"app_env_id":")" + env_id + R"(","key":")" + key + R"(","values":"v"})",
                                   user.token)),
                    "id");
    }
    // Table and column become part of the SQL text and must be plain identifiers chosen by the
    // test; only the value is bound. The query goes past the routes, so it sees rows of any user.
    std::int64_t count(const std::string& table, const std::string& where, const std::string& value) {
        std::string pg = "SELECT COUNT(*) FROM " + table + " WHERE " + where + " = $1";
        std::string lite = "SELECT COUNT(*) FROM " + table + " WHERE " + where + " = ?";
        auto s = store();
        return run(s.fetch_scalar<std::int64_t>(db::Statement{pg, lite}, db::params(value)));
    }
    // A statement that fails from now on, through a trigger of the database.
    void fail_updates_of_environments() {
        // The trigger stays in place after this call, so later updates of environments in the same
        // test fail too. PostgreSQL needs a function for the trigger to call; the second text of
        // each statement is empty because this branch runs on PostgreSQL only.
        if (cloud()) {
            execute({"CREATE FUNCTION forced_failure() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'forced'; END $$ "
                     "LANGUAGE plpgsql",
                     ""});
            execute({"CREATE TRIGGER forced BEFORE UPDATE ON tbl_app_environments FOR EACH ROW "
                     "EXECUTE FUNCTION forced_failure()",
                     ""});
        } else {
            run(harness().state().sqlite_pool.execute_batch(
                "CREATE TRIGGER forced BEFORE UPDATE ON tbl_app_environments BEGIN SELECT RAISE(ABORT, 'forced'); END"));
        }
    }
};

// Who reaches an environment and its variables, over every route.
TEST_P(EnvironmentRoutes, AccessTable) {
    const db::Store s = store();
    // ws_dev and its owner are written once before the loop, because two of the cases place an
    // environment there.
    run(rows::user(s, "usr_default", "default@example.test"));
    run(rows::workspace(s, "ws_dev", "usr_default", "dev"));

    enum class Kind { owner, member, invited, blocked, pending, stranger, bob_in_dev, bob_in_default, default_row };
    // reaches covers reading, listing, changing and deleting the environment and its variables;
    // may_create covers adding a new environment to the same workspace.
    struct Row {
        const char* who;
        Kind kind;
        bool reaches, may_create;
    };
    // The two rights part in the last three rows: anyone may create in ws_dev or ws_default, but
    // the rows of other users there stay out of reach.
    const Row table[] = {
        {"owner", Kind::owner, true, true},
        {"active member", Kind::member, true, true},
        {"accepted invitation", Kind::invited, true, true},
        {"blocked member, own environment", Kind::blocked, false, false},
        {"pending invitation", Kind::pending, false, false},
        {"stranger", Kind::stranger, false, false},
        {"another's row in ws_dev", Kind::bob_in_dev, false, true},
        {"another's row in ws_default", Kind::bob_in_default, false, true},
        {"a usr_default row in ws_dev", Kind::default_row, false, true},
    };
    int n = 0;
    for (const Row& row : table) {
        SCOPED_TRACE(row.who);
        ++n;
        SignedInUser caller = row.kind == Kind::owner ? ann_
                                                      : harness().seed_signed_in_user("c" + std::to_string(n) +
                                                                                          "@example.test",
                                                                                      "Caller");
        std::string ws, env_id, kv_id;
        switch (row.kind) {
            case Kind::bob_in_dev:
                ws = "ws_dev";
                env_id = env(bob_, ws, "Bob" + std::to_string(n));
                kv_id = key_value(bob_, env_id);
                break;
            // A user without a workspace creates an environment without naming one, and it lands
            // in ws_default.
            case Kind::bob_in_default: {
                SignedInUser loner = harness().seed_signed_in_user("l" + std::to_string(n) + "@example.test", "L");
                json::object made = object_of(create_env(loner, R"("name":"Lone")"));
                ws = text(made, "workspace_id");
                EXPECT_EQ(ws, "ws_default");
                env_id = text(made, "id");
                kv_id = key_value(loner, env_id);
                break;
            }
            // No token exists for usr_default in this test, so its environment and variable are
            // inserted directly.
            case Kind::default_row:
                ws = "ws_dev";
                env_id = "env_default_" + std::to_string(n);
                kv_id = "kv_default_" + std::to_string(n);
                run(rows::environment(s, env_id, ws, "usr_default", "Shared"));
                execute({"INSERT INTO tbl_app_env_key_values (id, user_id, app_env_id, key) VALUES ($1, 'usr_default', "
                         "$2, 'K')",
                         "INSERT INTO tbl_app_env_key_values (id, user_id, app_env_id, key) VALUES (?, 'usr_default', "
                         "?, 'K')"},
                        db::params(kv_id, env_id));
                break;
            // The remaining kinds share a workspace of Ann's. Memberships and invitations are
            // written before the environment is made, because the later blocked member must still
            // be allowed to create it. The owner and the stranger get no extra row.
            default: {
                ws = workspace(ann_, "W" + std::to_string(n));
                if (row.kind == Kind::member || row.kind == Kind::blocked)
                    run(rows::member(s, ws, caller.id, caller.email, "Editor", "active"));
                if (row.kind == Kind::invited) run(rows::invite(s, ws, "", caller.email, "Editor", "accepted"));
                // This invitation holds both the caller's id and email, so only its pending status
                // can keep the caller out.
                if (row.kind == Kind::pending) run(rows::invite(s, ws, caller.id, caller.email, "Editor", "pending"));
                // The blocked member made the environment while still a member.
                const SignedInUser& maker = row.kind == Kind::blocked ? caller : ann_;
                env_id = env(maker, ws, "Env" + std::to_string(n));
                kv_id = key_value(maker, env_id);
                // The caller is new, so this touches one membership. The caller keeps their own
                // row in tbl_app_environments, which shows that having made an environment is not
                // enough to reach it.
                if (row.kind == Kind::blocked)
                    execute({"UPDATE tbl_workspace_members SET status = 'blocked' WHERE user_id = $1",
                             "UPDATE tbl_workspace_members SET status = 'blocked' WHERE user_id = ?"},
                            db::params(caller.id));
            }
        }
        const std::string& t = caller.token;
        // The two engines word this message differently.
        const std::string kv_missing = error_body(
            "NotFoundError", (cloud() ? "KeyValue not found with id: " : "Key value not found with id: ") + kv_id);

        // An unreachable environment answers 404, not 403, with the body of a missing one.
        HttpReply got = get("/api/environments/" + env_id, t);
        EXPECT_EQ(got.status, row.reaches ? 200 : 404);
        if (!row.reaches) {
            EXPECT_EQ(got.body, not_found(env_id));
        }
        HttpReply detail = get("/api/environments/" + env_id + "/detail", t);
        EXPECT_EQ(detail.status, row.reaches ? 200 : 404);
        // The variable's id must appear exactly when the caller reaches the environment; a refusal
        // must not leak it.
        EXPECT_EQ(detail.body.find(kv_id) != std::string::npos, row.reaches) << detail.body;
        HttpReply changed = put("/api/environments/" + env_id, R"({"color_code":"#123"})", t);
        EXPECT_EQ(changed.status, row.reaches ? 200 : 404);
        if (!row.reaches) {
            EXPECT_EQ(changed.body, not_found(env_id));
        }
        std::vector<std::string> listed = ids_of(get("/api/environments?workspace_id=" + ws, t));
        // Counting instead of searching also catches an environment listed twice. An unreachable
        // one leaves the list request itself at 200.
        EXPECT_EQ(std::count(listed.begin(), listed.end(), env_id), row.reaches ? 1 : 0);
        // The exact comparison has to come before the next request, which adds a second variable
        // where access is allowed. Without access the list is empty rather than an error.
        EXPECT_EQ(ids_of(get("/api/environments/" + env_id + "/key-values", t)),
                  row.reaches ? std::vector<std::string>{kv_id} : std::vector<std::string>{});

        HttpReply new_kv =
            post("/api/environments/key-values", R"({"app_env_id":")" + env_id + R"(","key":"OTHER"})", t);
        EXPECT_EQ(new_kv.status, row.reaches ? 200 : 404);
        if (!row.reaches) {
            EXPECT_EQ(new_kv.body, not_found(env_id));
        }
        HttpReply kv_changed = put("/api/environments/key-values/" + kv_id, R"({"values":"w"})", t);
        EXPECT_EQ(kv_changed.status, row.reaches ? 200 : 404);
        if (!row.reaches) {
            EXPECT_EQ(kv_changed.body, kv_missing);
        }
        // A refused delete answers "false" instead of an error, so the count below is what shows
        // that the row survived.
        EXPECT_EQ(del("/api/environments/key-values/" + kv_id, t).body, row.reaches ? "true" : "false");
        EXPECT_EQ(count("tbl_app_env_key_values", "id", kv_id), row.reaches ? 0 : 1);

        // The new environment belongs to the caller even when the workspace belongs to someone
        // else.
        HttpReply created = create_env(caller, R"("workspace_id":")" + ws + R"(","name":"Mine")");
        EXPECT_EQ(created.status, row.may_create ? 200 : 403);
        if (row.may_create) {
            json::object mine = object_of(created);
            EXPECT_EQ(text(mine, "workspace_id"), ws);
            EXPECT_EQ(text(mine, "user_id"), caller.id);
        } else {
            EXPECT_EQ(created.body, kNoAccess);
        }

        // Comes last because the requests above need the environment to exist.
        EXPECT_EQ(del("/api/environments/" + env_id, t).body, row.reaches ? "true" : "false");
        EXPECT_EQ(count("tbl_app_environments", "id", env_id), row.reaches ? 0 : 1);
    }
}

TEST_P(EnvironmentRoutes, ActingUserIsTheSignedInUser) {
    std::string ws = workspace(ann_, "Alpha");
    // usr_default, a blank id, the caller's own id and no id at all are each taken as the
    // signed-in user. The first pass makes the row and the later ones find it again by workspace
    // and name.
    for (const std::string& given : {std::string(R"("user_id":"usr_default",)"), std::string(R"("user_id":"  ",)"),
                                     R"("user_id":")" + ann_.id + R"(",)", std::string()}) {
        SCOPED_TRACE(given);
        json::object made = object_of(create_env(ann_, given + R"("workspace_id":")" + ws + R"(","name":"Dev")"));
        EXPECT_EQ(text(made, "user_id"), ann_.id);
    }
    const std::string refused = error_body("Forbidden", "You can only act on behalf of the signed-in user.");
    // Naming another user is refused on create, in the query of a list and on a new variable.
    HttpReply as_bob = create_env(ann_, R"("user_id":")" + bob_.id + R"(","name":"Dev")");
    EXPECT_EQ(as_bob.status, 403);
    EXPECT_EQ(as_bob.body, refused);
    EXPECT_EQ(get("/api/environments?user_id=" + bob_.id, ann_.token).body, refused);
    std::string env_id = env(ann_, ws);
    // The spaces around Bob's id must not get it past the comparison with the signed-in user.
    HttpReply kv = post("/api/environments/key-values",
                        R"({"user_id":" )" + bob_.id + R"( ","app_env_id":")" + env_id + R"(","key":"K"})", ann_.token);
    EXPECT_EQ(kv.body, refused);
    EXPECT_EQ(get("/api/environments", "").status, 401);
}

TEST_P(EnvironmentRoutes, CreateFindsRefreshesOrMakes) {
    std::string alpha = workspace(ann_, "Alpha");
    std::string beta = workspace(ann_, "Beta");
    std::string bobs = workspace(bob_, "Bob's");

    json::object by_id = object_of(create_env(ann_, R"("workspace_id":" )" + alpha +
                                                        R"( ","name":"Dev","color_code":"#1","icons":"i1")"));
    // The workspace id was sent with a space on either side, so it has to be trimmed before the
    // lookup.
    EXPECT_EQ(text(by_id, "workspace_id"), alpha);
    std::vector<std::string> keys;
    for (const auto& member : by_id) keys.emplace_back(member.key());
    // Comparing the key sequence fixes both the members of the reply and their order.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "user_id", "workspace_id", "name", "color_code", "icons"}));

    // The same create again: the same row; a colour alone keeps the icon; nothing given writes nothing.
    json::object again = object_of(create_env(ann_, R"("workspace_id":"Alpha","name":"Dev","color_code":"#2")"));
    // The second create gives the workspace by its name, Alpha, instead of its id and still finds
    // the same row.
    EXPECT_EQ(text(again, "id"), text(by_id, "id"));
    EXPECT_EQ(text(again, "color_code"), "#2");
    EXPECT_EQ(text(again, "icons"), "i1");
    json::object stored = object_of(get("/api/environments/" + text(by_id, "id"), ann_.token));
    // Reading the row back shows that the refreshed colour was stored and not merely echoed.
    EXPECT_EQ(stored, again);
    EXPECT_EQ(object_of(create_env(ann_, R"("workspace_id":")" + alpha + R"(","name":"Dev")")), again);
    // Three creates of "Dev" in Alpha have left a single row.
    EXPECT_EQ(count("tbl_app_environments", "workspace_id", alpha), 1);

    // The same name in another workspace is another environment, on both engines.
    json::object in_beta = object_of(create_env(ann_, R"("workspace_id":")" + beta + R"(","name":"Dev")"));
    EXPECT_NE(text(in_beta, "id"), text(by_id, "id"));
    EXPECT_EQ(text(in_beta, "workspace_id"), beta);
    // "dev" is not "Dev".
    EXPECT_NE(text(object_of(create_env(ann_, R"("workspace_id":")" + alpha + R"(","name":"dev")")), "id"),
              text(by_id, "id"));

    // Another's workspace by id is refused before anything is written; by
    // name it is not found, and the caller's own workspace takes the row.
    HttpReply refused = create_env(ann_, R"("workspace_id":")" + bobs + R"(","name":"Sneaky")");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, kNoAccess);
    EXPECT_EQ(count("tbl_app_environments", "name", "Sneaky"), 0);
    json::object by_bobs_name = object_of(create_env(ann_, R"("workspace_id":"Bob's","name":"Sneaky")"));
    // Ann owns two workspaces and the test does not fix which of them is taken.
    EXPECT_TRUE(text(by_bobs_name, "workspace_id") == alpha || text(by_bobs_name, "workspace_id") == beta);
    // Without a workspace of their own: ws_default.
    EXPECT_EQ(text(object_of(create_env(harness().seed_signed_in_user("new@example.test", "New"),
                                        R"("workspace_id":"nothing","name":"Dev")")),
                   "workspace_id"),
              "ws_default");

    // A failing refresh is an error, not a reply with colours that were not stored.
    fail_updates_of_environments();
    // Finding "Dev" with a new colour leads to an UPDATE, which the trigger aborts. This step
    // stands at the end because the trigger is never dropped in this test.
    HttpReply failed = create_env(ann_, R"("workspace_id":")" + alpha + R"(","name":"Dev","color_code":"#3")");
    EXPECT_EQ(failed.status, 500);
    EXPECT_NE(failed.body.find("DatabaseError"), std::string::npos) << failed.body;
    EXPECT_NE(failed.body.find("forced"), std::string::npos) << failed.body;
    // The colour is still the one from the last successful refresh.
    EXPECT_EQ(text(object_of(get("/api/environments/" + text(by_id, "id"), ann_.token)), "color_code"), "#2");
}

TEST_P(EnvironmentRoutes, ReadUpdateAndList) {
    std::string ws = workspace(ann_, "Personal");
    std::string dev = env(ann_, ws, "Dev");
    // A text that is one environment's id and another's name finds the first.
    std::string other = text(object_of(create_env(ann_, R"("workspace_id":")" + ws + R"(","name":")" + dev + "\"")),
                             "id");
    // The second environment is named after the id of the first, so this lookup matches both rows;
    // the id has to win over the name.
    EXPECT_EQ(text(object_of(get("/api/environments/" + dev, ann_.token)), "id"), dev);
    // Lookup by path does not trim: the leading space makes " Dev" a different name.
    EXPECT_EQ(get("/api/environments/%20Dev", ann_.token).body, not_found(" Dev"));
    EXPECT_EQ(text(object_of(get("/api/environments/Dev", ann_.token)), "id"), dev);

    json::object unchanged = object_of(put("/api/environments/" + dev, "{}", ann_.token));
    // An empty update is accepted and changes nothing.
    EXPECT_EQ(unchanged, object_of(get("/api/environments/" + dev, ann_.token)));
    json::object renamed = object_of(put("/api/environments/" + dev, R"({"name":"","color_code":"#9","icons":null})",
                                         ann_.token));
    // An empty string is a value and is stored, unlike a member that is left out. The icon was not
    // set before, so null here only shows that it stays null.
    EXPECT_EQ(text(renamed, "name"), "");
    EXPECT_EQ(text(renamed, "color_code"), "#9");
    EXPECT_EQ(text(renamed, "icons"), "<null>");
    EXPECT_EQ(put("/api/environments/nope", "{}", ann_.token).body, not_found("nope"));
    EXPECT_EQ(get("/api/environments/nope/detail", ann_.token).body, not_found("nope"));

    // Lists: by workspace id (PostgreSQL also by its name), else the caller's own; by name.
    std::string bobs = workspace(bob_, "Personal");
    env(bob_, bobs, "Bob env");
    // The spaces around the workspace id are trimmed, and usr_default stands for Ann. The first
    // environment now has an empty name, which sorts before the second one's.
    EXPECT_EQ(ids_of(get("/api/environments?workspace_id=%20" + ws + "%20&user_id=usr_default", ann_.token)),
              (std::vector<std::string>{dev, other}));
    // Both users own a workspace called Personal; on PostgreSQL the name must lead to Ann's alone,
    // while SQLite compares it with ids and finds nothing.
    EXPECT_EQ(ids_of(get("/api/environments?workspace_id=Personal", ann_.token)),
              cloud() ? (std::vector<std::string>{dev, other}) : std::vector<std::string>{});
    // A blank workspace id counts as none given, so the caller's own environments are listed.
    EXPECT_EQ(ids_of(get("/api/environments?workspace_id=%20%20", ann_.token)), (std::vector<std::string>{dev, other}));
    EXPECT_EQ(ids_of(get("/api/environments", bob_.token)).size(), 1u);
}

// Delete removes exactly the environment found and its own rows.
TEST_P(EnvironmentRoutes, DeleteRemovesOnlyTheEnvironmentFound) {
    std::string ann_ws = workspace(ann_, "Ann's");
    std::string bob_ws = workspace(bob_, "Bob's");
    std::string ann_dev = env(ann_, ann_ws, "Dev");
    std::string bob_dev = env(bob_, bob_ws, "Dev");
    // Gives both users the same shape: an environment "Dev" with one variable, one tab and one
    // folder. A delete that matched by name alone would then damage Bob's rows too.
    for (const auto& [user, env_id, ws] : {std::tuple{ann_, ann_dev, ann_ws}, std::tuple{bob_, bob_dev, bob_ws}}) {
        key_value(user, env_id);
        create(user, R"("app_env_id":")" + env_id + R"(","workspace_id":")" + ws + "\"");
        create_folder(user, R"("app_env_id":")" + env_id + R"(","workspace_id":")" + ws + "\"");
    }
    // Adds up the three child tables, so 3 means one row in each and 0 means none left.
    auto children = [&](const std::string& env_id) {
        return count("tbl_app_env_key_values", "app_env_id", env_id) + count("tbl_new_tab", "app_env_id", env_id) +
               count("tbl_folder_name", "app_env_id", env_id);
    };
    // Without the three rows in place, the later check for 0 would prove nothing.
    ASSERT_EQ(children(ann_dev), 3);

    if (!cloud()) {
        // A failing step rolls the whole delete back.
        run(harness().state().sqlite_pool.execute_batch(
            "CREATE TRIGGER forced BEFORE DELETE ON tbl_folder_name BEGIN SELECT RAISE(ABORT, 'forced'); END"));
        // The trigger aborts the delete at the folder row. Children still at 3 and the environment
        // still present show that no other part of the delete was kept.
        HttpReply failed = del("/api/environments/" + ann_dev, ann_.token);
        EXPECT_EQ(failed.status, 500);
        EXPECT_NE(failed.body.find("DatabaseError"), std::string::npos) << failed.body;
        EXPECT_EQ(children(ann_dev), 3);
        EXPECT_EQ(count("tbl_app_environments", "id", ann_dev), 1);
        // Dropped so that the real delete below can get past the folders.
        run(harness().state().sqlite_pool.execute_batch("DROP TRIGGER forced"));
    }

    EXPECT_EQ(del("/api/environments/" + ann_dev, ann_.token).body, "true");
    EXPECT_EQ(count("tbl_app_environments", "id", ann_dev), 0);
    EXPECT_EQ(children(ann_dev), 0);
    EXPECT_EQ(count("tbl_app_environments", "id", bob_dev), 1);
    EXPECT_EQ(children(bob_dev), 3);
    // Deleting again is not an error; it answers "false" because nothing was found.
    EXPECT_EQ(del("/api/environments/" + ann_dev, ann_.token).body, "false");

    // By name: SQLite trims and ignores letter case, yet removes one row.
    std::string upper = env(ann_, ann_ws, "Dev");
    std::string lower = env(ann_, ann_ws, "dev");
    // On SQLite " DEV " matches both "Dev" and "dev", yet one row must remain. On PostgreSQL it
    // matches neither, so two remain.
    EXPECT_EQ(del("/api/environments/%20DEV%20", ann_.token).body, cloud() ? "false" : "true");
    EXPECT_EQ(count("tbl_app_environments", "workspace_id", ann_ws), cloud() ? 2 : 1);
    EXPECT_EQ(del("/api/environments/dev", ann_.token).body, "true");
    // On PostgreSQL "dev" removes the lower-case row and the upper-case one survives. On SQLite
    // the previous delete took one of the pair and this one takes the other, so the lower-case row
    // is gone whichever went first.
    EXPECT_EQ(count("tbl_app_environments", "id", cloud() ? upper : lower), cloud() ? 1 : 0);
    EXPECT_EQ(count("tbl_app_environments", "id", bob_dev), 1);
}

TEST_P(EnvironmentRoutes, KeyValues) {
    std::string ws = workspace(ann_, "W");
    std::string dev = env(ann_, ws, "Dev");
    const std::string kv_path = "/api/environments/key-values";
    json::object first =
        object_of(post(kv_path, R"({"app_env_id":")" + dev + R"(","key":"API_URL","values":"a","description":"d"})",
                       ann_.token));
    EXPECT_EQ(text(first, "user_id"), ann_.id);
    std::vector<std::string> keys;
    for (const auto& member : first) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "user_id", "app_env_id", "key", "values", "description",
                                              "color_code", "icons", "is_active"}));
    const std::string id = text(first, "id");
    // Switches the variable off for the detail check below, and sends a null description that must
    // not erase "d".
    EXPECT_EQ(put(kv_path + "/" + id, R"({"is_active":false,"description":null})", ann_.token).status, 200);
    // The detail lists inactive variables on PostgreSQL only.
    json::object detail = object_of(get("/api/environments/" + dev + "/detail", ann_.token));
    EXPECT_EQ(detail.at("key_values").as_array().size(), cloud() ? 1u : 0u);
    if (cloud()) {
            // The null sent in the update has left the stored description alone.
            EXPECT_EQ(text(detail.at("key_values").as_array()[0].as_object(), "description"), "d");
        }

    // SQLite: an upsert by environment (id or name) and key, reactivating the
    // variable and clearing what the body leaves out; PostgreSQL adds a row.
    std::string named = cloud() ? dev : "Dev";  // PostgreSQL takes an id only
    json::object second =
        object_of(post(kv_path, R"({"app_env_id":")" + named + R"(","key":"API_URL","icons":"i"})", ann_.token));
    if (cloud()) {
        // PostgreSQL keeps both rows although they share environment and key, so the new one has
        // its own id.
        EXPECT_EQ(count("tbl_app_env_key_values", "app_env_id", dev), 2);
        EXPECT_NE(text(second, "id"), id);
    } else {
        EXPECT_EQ(count("tbl_app_env_key_values", "app_env_id", dev), 1);
        EXPECT_EQ(text(second, "id"), id);
        EXPECT_EQ(text(second, "values"), "<null>");
        EXPECT_EQ(text(second, "description"), "<null>");
        EXPECT_EQ(text(second, "icons"), "i");
        EXPECT_TRUE(second.at("is_active").as_bool());
    }
    // Keys differ by letter case.
    object_of(post(kv_path, R"({"app_env_id":")" + dev + R"(","key":"api_url"})", ann_.token));
    // The third key adds one row on both engines: 2 + 1 on PostgreSQL, 1 + 1 on SQLite.
    EXPECT_EQ(ids_of(get("/api/environments/" + dev + "/key-values", ann_.token)).size(), cloud() ? 3u : 2u);

    // Update merges field by field; a JSON null keeps the stored value.
    json::object updated = object_of(put(kv_path + "/" + id, R"({"key":"URL","values":"","icons":null})", ann_.token));
    EXPECT_EQ(text(updated, "key"), "URL");
    // An empty string replaces the stored value; only null means keep.
    EXPECT_EQ(text(updated, "values"), "");
    // On SQLite this id is the row that the second post gave the icon "i". On PostgreSQL that icon
    // went to a separate row, so this one never had any.
    EXPECT_EQ(text(updated, "icons"), cloud() ? "<null>" : "i");

    HttpReply missing = put(kv_path + "/nope", "{}", ann_.token);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, error_body("NotFoundError", cloud() ? "KeyValue not found with id: nope"
                                                                : "Key value not found with id: nope"));
    HttpReply no_env = post(kv_path, R"({"app_env_id":"nothing","key":"K"})", ann_.token);
    // Adding a variable to an unknown environment is an error, whereas listing its variables gives
    // an empty array.
    EXPECT_EQ(no_env.status, 404);
    EXPECT_EQ(no_env.body, not_found("nothing"));
    EXPECT_EQ(get("/api/environments/nothing/key-values", ann_.token).body, "[]");

    // Delete: SQLite trims the id, PostgreSQL takes it as sent; a missing one is false.
    EXPECT_EQ(del(kv_path + "/%20" + id + "%20", ann_.token).body, cloud() ? "false" : "true");
    // The engines swap answers: SQLite has already deleted the row through the padded id, so the
    // plain id finds nothing, while PostgreSQL deletes it only now. Either way the row is gone
    // afterwards.
    EXPECT_EQ(del(kv_path + "/" + id, ann_.token).body, cloud() ? "true" : "false");
    EXPECT_EQ(count("tbl_app_env_key_values", "id", id), 0);
}

TEST_P(EnvironmentRoutes, SqliteListsOneRowPerNameInByteOrder) {
    if (cloud()) GTEST_SKIP() << "the grouping and byte order are the local store's";
    std::string ws = workspace(ann_, "W");
    // Created in an order that is neither sorted nor reversed, so the expected order cannot come
    // from insertion.
    for (const char* name : {"b", "Dev", "A"}) env(ann_, ws, name);
    std::string other = workspace(ann_, "Other");
    env(ann_, other, "Dev");
    std::vector<std::string> names;
    json::value list = json::parse(get("/api/environments", ann_.token).body);
    for (const auto& v : list.as_array())
        names.emplace_back(v.as_object().at("name").as_string());
    // "Dev" exists in two workspaces but appears once. Upper-case letters have lower byte values
    // than lower-case ones, which puts "b" after "Dev"; an order that ignored case would put it
    // before.
    EXPECT_EQ(names, (std::vector<std::string>{"A", "Dev", "b"}));
}

TEST_P(EnvironmentRoutes, LiteralKeyValuesPathTakesOnlyPost) {
    // The path also has the shape of an environment lookup with the id "key-values". A 405 instead
    // of a 404 shows that the literal route is matched first.
    HttpReply reply = get("/api/environments/key-values", ann_.token);
    EXPECT_EQ(reply.status, 405);
    EXPECT_EQ(reply.headers.get("allow").value_or(""), "POST");
}

// Runs the tests above once for each entry of kEngines, with engine_name supplying the suffix of
// the test name.
INSTANTIATE_TEST_SUITE_P(Engines, EnvironmentRoutes, test::kEngines, test::engine_name);

}  // namespace
}  // namespace korvi::router
