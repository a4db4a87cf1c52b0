/*
 * Sends HTTP requests to the workspace routes, once per database engine, and compares status codes
 * and bodies with what each caller should see. The fixture signs Ann in before each test, and
 * workspaces of hers are made through the POST route. Rows that belong to other users, and
 * memberships and invitations, go straight into the database the routes read, through a store on
 * the same state. A test then repeats requests under different tokens, so the token decides who is
 * asking and the seeded rows decide what that person may do.
 */
#include "router/route_harness.hpp"

#include "service/workspace_access.hpp"
#include "service/workspace_rows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvi::router {
namespace {

namespace rows = test::workspace_rows;
namespace access = service::workspace_access;
using test::error_body;
using test::id_of;

class WorkspaceRoutes : public test::RouteTest {
protected:
    // The constructor runs before SetUp, so whatever RouteTest::SetUp reads from the environment
    // is already fixed. The two unset names keep values from the surrounding shell out of the
    // tests.
    WorkspaceRoutes() {
        env.set("KORVI_PASSWORD_PEPPER", ":routes_tst:").unset("KORVI_PLACEHOLDER_DOMAIN").unset("KORVI_SHARED_USER_ID");
    }
    void SetUp() override {
        RouteTest::SetUp();
        // A skip inside the base SetUp returns only from that function. Without this check the
        // seeding below would still run on a test already marked as skipped.
        if (IsSkipped()) return;
        ann_ = harness().seed_signed_in_user("ann@example.test", "Ann");
    }

    // Picks the cloud pool when the state yields one and the SQLite pool otherwise, so directly
    // seeded rows land where the routes look for them.
    db::Store store() {
        auto cloud = run(db::get_cloud_pool(harness().state()));
        return cloud ? db::Store(*cloud) : db::Store(harness().state().sqlite_pool);
    }
    test::HttpReply send(std::string_view method, std::string_view path, std::string body, std::string_view token) {
        return harness().request(method, path, std::move(body), token, {{"content-type", "application/json"}});
    }
    // A workspace of Ann's, made through the route; its id.
    std::string create(const std::string& name, const std::string& extra = "") {
        // Both parts are pasted in unescaped, so name must be JSON-safe and extra must be empty or
        // start with a comma: "owned" with `,"password":"hidden1"` sends
        // {"name":"owned","password":"hidden1"}.
        auto reply = post("/api/workspaces", R"({"name":")" + name + "\"" + extra + "}", ann_.token);
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value; id_of still runs after a failure.
        EXPECT_EQ(reply.status, 200) << reply.body;
        return id_of(reply.body);
    }

    test::SignedInUser ann_;
};

// The key is echoed exactly as the request path gave it, whether that was an id or a name.
std::string not_found(const std::string& key) {
    return error_body("NotFoundError", "Workspace not found with id or name: " + key);
}

// Who reaches a workspace through the record routes: read (GET), change
// (PUT) and manage (DELETE).
TEST_P(WorkspaceRoutes, AccessTable) {
    // These three workspaces have owners other than Ann. They are inserted directly because the
    // route creates only for the signed-in user.
    const db::Store s = store();
    run(rows::user(s, "usr_default", "default@example.test"));
    run(rows::user(s, "u_placeholder", "made@placeholder.invalid"));
    run(rows::workspace(s, "w_default_owned", "usr_default", "Default owned"));
    run(rows::workspace(s, "w_placeholder_owned", "u_placeholder", "Placeholder owned"));
    run(rows::workspace(s, "ws_dev", "usr_default", "dev"));

    // A denied caller gets the same 404 as for a workspace that does not exist, while the 403
    // replies go to callers who may already read it.
    enum Reply { ok, denied, cannot_change, cannot_manage, deleted };
    struct Row {
        const char* who;
        const char* workspace;  // made by Ann when it starts with "ann:"
        Reply get, put, del;
    };
    // Some rows differ in one detail that matters. "Admin" may delete but "admin" may not, so the
    // managing role is matched by case, though either may change the record. A blocked membership
    // outweighs an accepted Admin invitation, and a pending invitation gives nothing even when it
    // carries the caller's id.
    const Row table[] = {
        {"owner", "ann:owned", ok, ok, deleted},
        {"editor", "ann:editor", ok, ok, cannot_manage},
        {"admin", "ann:admin", ok, ok, deleted},
        {"lower-case admin", "ann:admin_lower", ok, ok, cannot_manage},
        {"blocked, invitation accepted", "ann:blocked", denied, denied, denied},
        {"invitation accepted", "ann:invited", ok, ok, cannot_manage},
        {"invitation pending", "ann:pending", denied, denied, denied},
        {"stranger", "ann:stranger", denied, denied, denied},
        {"anyone", "w_default_owned", ok, cannot_change, cannot_manage},
        {"anyone", "w_placeholder_owned", ok, cannot_change, cannot_manage},
        {"anyone", "ws_dev", ok, cannot_change, cannot_manage},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(std::string(row.who) + " on " + row.workspace);
        std::string ws = row.workspace;
        test::SignedInUser caller = ann_;
        if (ws.starts_with("ann:")) {
            // "ann:editor" becomes a workspace named "editor", and from here ws holds its
            // generated id, which the paths and the not-found text below use. The password is set
            // so that the null expected in replies shows it being hidden.
            ws = create(ws.substr(4), R"(,"password":"hidden1")");
            std::string kind = row.who;
            if (kind != "owner") {
                // A fresh account for each row, so that no membership carries over; the address
                // takes the first eight characters of the workspace id to keep it distinct.
                caller = harness().seed_signed_in_user(ws.substr(0, 8) + "@example.test", "Caller");
                // The membership's e-mail is not the caller's, so access can only come from the
                // user id.
                if (kind == "editor") run(rows::member(s, ws, caller.id, "x@example.test", "Editor", "active"));
                if (kind == "admin") run(rows::member(s, ws, caller.id, "x@example.test", "Admin", "active"));
                if (kind == "lower-case admin") run(rows::member(s, ws, caller.id, "x@example.test", "admin", "active"));
                if (kind.starts_with("blocked")) {
                    run(rows::member(s, ws, caller.id, caller.email, "Editor", "blocked"));
                    // This invitation names the caller by e-mail alone. It would grant Admin if
                    // the blocked membership did not win.
                    run(rows::invite(s, ws, "", caller.email, "Admin", "accepted"));
                }
                if (kind == "invitation accepted") run(rows::invite(s, ws, "", caller.email, "Editor", "accepted"));
                if (kind == "invitation pending") run(rows::invite(s, ws, caller.id, caller.email, "Admin", "pending"));
            }
        } else {
            caller = harness().seed_signed_in_user(ws + "@example.test", "Anyone");
        }

        // Captures ws by reference, so the denied case compares against the id assigned above and
        // not the "ann:" label.
        auto expect = [&](const test::HttpReply& reply, Reply want) {
            switch (want) {
                case ok:
                    EXPECT_EQ(reply.status, 200) << reply.body;
                    EXPECT_NE(reply.body.find(R"("password":null)"), std::string::npos) << reply.body;
                    break;
                case denied:
                    EXPECT_EQ(reply.status, 404);
                    EXPECT_EQ(reply.body, not_found(ws));
                    break;
                case cannot_change:
                    EXPECT_EQ(reply.status, 403);
                    EXPECT_EQ(reply.body, error_body("Forbidden", access::kCannotChange));
                    break;
                case cannot_manage:
                    EXPECT_EQ(reply.status, 403);
                    EXPECT_EQ(reply.body, error_body("Forbidden", access::kCannotManage));
                    break;
                case deleted:
                    EXPECT_EQ(reply.status, 200);
                    EXPECT_EQ(reply.body, "true");
                    break;
            }
        };
        // Read, change, delete in this order, since the delete may remove the workspace. The
        // change touches only the colour.
        expect(get("/api/workspaces/" + ws, caller.token), row.get);
        expect(send("PUT", "/api/workspaces/" + ws, R"({"color_code":"#123"})", caller.token), row.put);
        auto del = send("DELETE", "/api/workspaces/" + ws, "", caller.token);
        // The shared check would demand a 404 for denied, but a refused delete answers 200 with
        // "false", so it is compared here.
        if (row.del == denied) {
            EXPECT_EQ(del.status, 200);
            EXPECT_EQ(del.body, "false");  // a delete reveals nothing either
        } else {
            expect(del, row.del);
        }
        // Ann looks last, as owner or as one of the "anyone" readers. She must still get 200 after
        // every refused delete, which shows that the refusal also left the row in place.
        bool gone = row.del == deleted;
        EXPECT_EQ(get("/api/workspaces/" + ws, ann_.token).status, gone ? 404 : 200);
    }
}

TEST_P(WorkspaceRoutes, CreateActsForTheSignedInUserAndHidesThePassword) {
    // The blanks around usr_default are trimmed and the name stands for the caller, so the
    // workspace ends up with Ann's id.
    auto created = post("/api/workspaces", R"({"user_id":" usr_default ","name":"Vault","workspace_type":"Private","password":"pw1"})",
                        ann_.token);
    ASSERT_EQ(created.status, 200) << created.body;
    std::string id = id_of(created.body);
    // Comparing the whole body also fixes the field order and the nulls for values that were not
    // sent.
    EXPECT_EQ(created.body, R"({"id":")" + id + R"(","user_id":")" + ann_.id +
                                R"(","name":"Vault","workspace_type":"Private","password":null,"color_code":null,"icons":null,"is_active":true})");

    // Any other user id is refused outright and not quietly replaced by the caller's.
    auto other = post("/api/workspaces", R"({"user_id":"u_someone_else","name":"X"})", ann_.token);
    EXPECT_EQ(other.status, 403);
    EXPECT_EQ(other.body, error_body("Forbidden", "You can only act on behalf of the signed-in user."));
    EXPECT_EQ(post("/api/workspaces", R"({"name":"X"})").status, 401);

    // The change finds the workspace by name. The rename makes "Vault" stale, so the reads below
    // use the id. The type must survive although the body omits it.
    auto changed = send("PUT", "/api/workspaces/Vault", R"({"name":"Vault 2","password":"pw2"})", ann_.token);
    EXPECT_EQ(changed.status, 200);
    EXPECT_NE(changed.body.find(R"("name":"Vault 2","workspace_type":"Private","password":null)"), std::string::npos);
    for (const std::string& path :
         std::vector<std::string>{"/api/workspaces", "/api/workspaces/all/detail", "/api/workspaces/" + id + "/detail"}) {
        auto reply = get(path, ann_.token);
        EXPECT_EQ(reply.status, 200) << path;
        EXPECT_NE(reply.body.find(R"("password":null)"), std::string::npos) << path;
        // The check above is satisfied by one null password anywhere in the reply; this one covers
        // the entire text.
        EXPECT_EQ(reply.body.find("$korvi$"), std::string::npos) << path;
    }
}

TEST_P(WorkspaceRoutes, ListsTakeTheCallerByIdOrEmailOnly) {
    std::string a = create("Alpha");
    auto bob = harness().seed_signed_in_user("bob@example.test", "Bob");
    for (const std::string& key : std::vector<std::string>{"", "usr_default", ann_.id, "%20ANN@Example.TEST%20"}) {
        auto reply = get("/api/workspaces?user_id=" + key, ann_.token);
        EXPECT_EQ(reply.status, 200) << key;
        EXPECT_EQ(id_of(reply.body), a) << key;
    }
    // Bob is a real account, so the 403 comes from asking for someone else and not from an unknown
    // user.
    for (const std::string& path : std::vector<std::string>{"/api/workspaces?user_id=" + bob.id,
                                                            "/api/workspaces/all/detail?user_id=bob@example.test"}) {
        auto reply = get(path, ann_.token);
        EXPECT_EQ(reply.status, 403) << path;
    }
    // The literal path wins over a workspace named "all".
    create("all");
    auto all = get("/api/workspaces/all/detail", ann_.token);
    EXPECT_EQ(all.status, 200);
    // The opening "[{" requires a list with at least one entry, which a single workspace object
    // would not give.
    EXPECT_TRUE(all.body.starts_with("[{")) << all.body;
    EXPECT_EQ(get("/api/workspaces/Alpha", "").status, 401);
}

// Delete takes an id only: a name removes nothing.
TEST_P(WorkspaceRoutes, DeleteByNameRemovesNothing) {
    std::string id = create("Named");
    auto by_name = send("DELETE", "/api/workspaces/Named", "", ann_.token);
    EXPECT_EQ(by_name.status, 200);
    EXPECT_EQ(by_name.body, "false");
    // Reading by id proves that the "false" above was true to the database.
    EXPECT_EQ(get("/api/workspaces/" + id, ann_.token).status, 200);
    EXPECT_EQ(get("/api/workspaces/Nope", ann_.token).body, not_found("Nope"));
    // The collection path exists for GET and POST, so another method gives 405 and not 404.
    auto wrong_method = send("DELETE", "/api/workspaces", "", ann_.token);
    EXPECT_EQ(wrong_method.status, 405);
}

// Without this line the TEST_P bodies above have no engine to run on.
INSTANTIATE_TEST_SUITE_P(Engines, WorkspaceRoutes, test::kEngines, test::engine_name);

}  // namespace
}  // namespace korvi::router
