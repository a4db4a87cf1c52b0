/*
 * Runs the workspace service against a real store for each engine in test::kEngines and checks
 * both what it returns and what it leaves in the tables. The fixture seeds two users, then tests
 * make workspaces through the service or, when they need a chosen id or a state the service would
 * not create, through the row helpers. Successful calls go through run, and expected errors
 * through failure, which yields the error kind and message. Where the engines differ, a test
 * branches on cloud(). A second suite covers deletion behaviour that exists only with a cloud
 * store, and the last test needs no store.
 */
#include "service/workspace_service.hpp"

#include "json/writer.hpp"
#include "service/password_hash.hpp"
#include "service/workspace_rows.hpp"
#include "support/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace korvi::service::workspace_service {
namespace {

namespace rows = test::workspace_rows;
using models::WorkspaceRow;

const Caller kAnn{"u_ann", "ann@example.test"};
const Caller kBob{"u_bob", "bob@example.test"};

class WorkspaceServiceTest : public test::EngineTest {
protected:
    // The constructor runs before SetUp, so the pepper is in the environment before the engine is
    // set up. The verify_password calls below must use the same value, or no stored hash would
    // match.
    WorkspaceServiceTest() { env.set("KORVI_PASSWORD_PEPPER", ":wsp_pepper:"); }
    void SetUp() override {
        EngineTest::SetUp();
        // A skip in the base SetUp returns only from that function, so without this check the
        // seeding would go on to use an engine that is not available.
        if (IsSkipped()) return;
        for (const Caller* c : {&kAnn, &kBob}) run(rows::user(store(), c->id, c->email));
    }

    // Picks the cloud pool when there is one and SQLite otherwise, so that seeded rows land in the
    // store the service reads. Tests that need the local store beside a cloud one build it
    // themselves.
    db::Store store() {
        auto cloud = run(db::get_cloud_pool(state()));
        return cloud ? db::Store(*cloud) : db::Store(state().sqlite_pool);
    }

    // The body names no owner, so the workspace belongs to caller. The dto is a local that
    // outlives the service coroutine, because run finishes before this returns.
    WorkspaceRow create(const Caller& caller, std::string name, std::optional<std::string> type = {},
                        std::optional<std::string> password = {}) {
        models::CreateWorkspaceDto dto{.name = std::move(name), .workspace_type = std::move(type),
                                       .password = std::move(password)};
        return run(create_workspace(state(), caller, dto));
    }
    // key may be an id or a name. Fields left out of dto keep their stored values.
    WorkspaceRow update(const Caller& caller, const std::string& key, models::UpdateWorkspaceDto dto) {
        return run(update_workspace(state(), caller, key, dto));
    }
    // Keeps the order the service returned, which the list test relies on.
    std::vector<std::string> list_ids(const Caller& caller) {
        std::vector<std::string> ids;
        for (const auto& row : run(list_workspaces(state(), caller))) ids.push_back(row.id);
        return ids;
    }

};

// The stored password after a create, per engine: NULL, the empty text, a
// hash of the given word, or the 400 of SQLite's private rule.
TEST_P(WorkspaceServiceTest, CreateTypesAndPasswords) {
    // word is read only for the hash kind, where it is the text that the stored hash must verify
    // against.
    struct Want {
        enum { null, empty, hash, refused } kind;
        const char* word = "";
    };
    struct Row {
        std::optional<std::string> type;
        std::optional<std::string> password;
        Want local, cloud;
        const char* stored_type;
    };
    // The rows show three rules. Passwords are trimmed, so " s3cret " is stored as a hash of
    // "s3cret" and " \t " counts as none. The private rule matches the exact spelling "Private",
    // so "private" without a password is accepted even on SQLite. A missing type becomes
    // "Personal", while a given type is stored as written.
    const Row table[] = {
        {"Private", std::nullopt, {Want::refused}, {Want::null}, "Private"},
        {"Private", " \t ", {Want::refused}, {Want::null}, "Private"},
        {"private", std::nullopt, {Want::null}, {Want::null}, "private"},
        {"Private", " s3cret ", {Want::hash, "s3cret"}, {Want::hash, "s3cret"}, "Private"},
        {std::nullopt, "  ", {Want::empty}, {Want::null}, "Personal"},
        {"", std::nullopt, {Want::null}, {Want::null}, ""},
    };
    for (const Row& r : table) {
        SCOPED_TRACE(r.type.value_or("(none)") + " / " + r.password.value_or("(none)"));
        const Want& want = cloud() ? r.cloud : r.local;
        // The body claims another owner on purpose; the user_id check below shows that the claim
        // is ignored.
        models::CreateWorkspaceDto dto{.user_id = "usr_default", .name = "W", .workspace_type = r.type,
                                       .password = r.password, .color_code = "#fff"};
        if (want.kind == Want::refused) {
            EXPECT_EQ(failure(create_workspace(state(), kAnn, dto)),
                      std::pair(AppError::Kind::BadRequest, std::string("Password is required for private workspace")));
            continue;
        }
        WorkspaceRow row = run(create_workspace(state(), kAnn, dto));
        EXPECT_EQ(row.id.size(), 36u);
        EXPECT_EQ(row.user_id, kAnn.id);  // the caller, whatever the body says
        EXPECT_EQ(row.workspace_type, r.stored_type);
        EXPECT_EQ(row.color_code, "#fff");
        EXPECT_TRUE(row.is_active);
        switch (want.kind) {
            // This asks for no value at all, while the next case needs a value that is present and
            // empty. The two must not be merged, since SQLite stores the second for a blank
            // password without a type.
            case Want::null: EXPECT_FALSE(row.password); break;
            case Want::empty: EXPECT_EQ(row.password, ""); break;
            default:
                // Stops the test before the dereferences below if no password was stored.
                ASSERT_TRUE(row.password);
                EXPECT_TRUE(is_password_hash(*row.password));
                EXPECT_TRUE(verify_password(*row.password, want.word, ":wsp_pepper:"));
        }
        // This holds for the hash rows too: the row object carries the hash, but its JSON shows
        // null.
        EXPECT_NE(json::to_string(row).find("\"password\":null"), std::string::npos);
    }
    // A refused create wrote nothing.
    EXPECT_EQ(list_ids(kAnn).size(), cloud() ? 6u : 4u);
}

TEST_P(WorkspaceServiceTest, UpdateMergesFieldsAndFindsByIdBeforeName) {
    WorkspaceRow w = create(kAnn, "Alpha", "Personal", "first");
    // Another workspace of Ann's whose name is w's id: the key means w.
    WorkspaceRow named_like_id = create(kAnn, w.id);

    // An empty update must leave the hash itself unchanged; hashing again would most likely give a
    // different text even for the same password.
    WorkspaceRow same = update(kAnn, w.id, {});
    EXPECT_EQ(same.name, "Alpha");
    EXPECT_EQ(same.password, w.password);
    // An explicit nullopt means the same as a field left out: keep the colour, do not clear it.
    same = update(kAnn, w.id, {.color_code = std::nullopt});
    EXPECT_EQ(same.color_code, w.color_code);

    // The new password is trimmed before hashing, as on create, so "second" verifies below.
    WorkspaceRow changed = update(kAnn, w.id, {.name = "Beta", .password = "  second  ", .is_active = false});
    EXPECT_EQ(changed.id, w.id);
    EXPECT_EQ(changed.name, "Beta");
    EXPECT_FALSE(changed.is_active);
    ASSERT_TRUE(changed.password);
    EXPECT_TRUE(verify_password(*changed.password, "second", ":wsp_pepper:"));
    // The workspace named after w's id still has that name, so the update above reached w and not
    // its namesake.
    EXPECT_EQ(run(get_workspace(state(), kAnn, named_like_id.id)).name, w.id);
    EXPECT_EQ(run(get_workspace(state(), kAnn, w.id)).name, "Beta");

    // Setting the password field here removes the stored hash, where leaving the field out earlier
    // kept it. The key is the new name, which also shows that the rename is visible to lookups.
    WorkspaceRow cleared = update(kAnn, "Beta", {.password = ""});  // by name, inactive rows too
    EXPECT_EQ(cleared.id, w.id);
    EXPECT_FALSE(cleared.password);

    EXPECT_EQ(failure(update_workspace(state(), kAnn, "Nothing", {.name = "x"})),
              std::pair(AppError::Kind::NotFoundError, std::string("Workspace not found with id or name: Nothing")));
}

// A name matches only among readable rows: Bob's "Shared name" does not hide
// Ann's, and Bob's workspace is a 404 for Ann by id or name.
TEST_P(WorkspaceServiceTest, LookupSeesOnlyReadableRows) {
    // Bob's workspace is made first, so a lookup that took the first match by name and checked
    // access afterwards could pick his row and fail for Ann.
    WorkspaceRow bobs = create(kBob, "Shared name");
    WorkspaceRow anns = create(kAnn, "Shared name");
    WorkspaceRow bob_only = create(kBob, "Bob only");
    EXPECT_EQ(run(get_workspace(state(), kAnn, "Shared name")).id, anns.id);
    EXPECT_EQ(run(get_workspace(state(), kBob, "Shared name")).id, bobs.id);
    // Each operation has to answer not found, not forbidden, for a row the caller cannot read,
    // whichever kind of key is used.
    for (const std::string& key : {bob_only.id, std::string("Bob only")}) {
        EXPECT_EQ(failure(get_workspace(state(), kAnn, key)).first, AppError::Kind::NotFoundError);
        EXPECT_EQ(failure(get_workspace_detail(state(), kAnn, key)).first, AppError::Kind::NotFoundError);
        EXPECT_EQ(failure(update_workspace(state(), kAnn, key, {.name = "x"})).first, AppError::Kind::NotFoundError);
    }
    // Shows that the row exists and kept its name, so the errors above came from Ann's lack of
    // access.
    EXPECT_EQ(run(get_workspace(state(), kBob, bob_only.id)).name, "Bob only");
}

TEST_P(WorkspaceServiceTest, DeleteByIdRemovesTheWorkspaceAndWhatCarriesItsId) {
    WorkspaceRow w = create(kAnn, "Doomed");
    // One row goes into each of the four tables that carry a workspace_id, so the counts after the
    // delete cannot be zero merely because nothing was there.
    db::Store s = store();
    run(rows::environment(s, "env1", w.id, kAnn.id, "Env"));
    run(rows::member(s, w.id, kBob.id, kBob.email, "Editor", "active"));
    run(rows::invite(s, w.id, "", "carl@example.test", "Editor", "pending"));
    run(rows::feature_flag(s, w.id, "beta"));

    // A member may not delete; a stranger and a name get false.
    EXPECT_EQ(failure(delete_workspace(state(), kBob, w.id)),
              std::pair(AppError::Kind::Forbidden, std::string(workspace_access::kCannotManage)));
    const Caller carl{"u_carl", "carl@example.test"};
    // Carl's pending invitation gives him no standing: he gets false like any stranger, while Bob,
    // an active member, gets Forbidden.
    run(rows::user(s, carl.id, carl.email));
    EXPECT_FALSE(run(delete_workspace(state(), carl, w.id)));
    // Delete takes ids only. Even the owner gets false for a name, although get and update accept
    // one.
    EXPECT_FALSE(run(delete_workspace(state(), kAnn, "Doomed")));
    EXPECT_EQ(run(get_workspace(state(), kAnn, w.id)).id, w.id);

    EXPECT_TRUE(run(delete_workspace(state(), kAnn, w.id)));
    EXPECT_EQ(failure(get_workspace(state(), kAnn, w.id)).first, AppError::Kind::NotFoundError);
    for (const char* table : {"tbl_app_environments", "tbl_workspace_members", "tbl_workspace_invites",
                              "tbl_workspace_feature_flags"})
        EXPECT_EQ(run(rows::count_in(s, table, w.id)), 0) << table;
    // Deleting again is not an error; it reports false because nothing is left to delete.
    EXPECT_FALSE(run(delete_workspace(state(), kAnn, w.id)));
}

// The fixed rows are nobody's to change or delete, their owner's neither.
TEST_P(WorkspaceServiceTest, FixedRowsAreNotChangedOrDeleted) {
    for (const char* id : {"ws_dev", "ws_default"}) {
        // Written directly because create gives no way to choose an id. Ann is made the owner so
        // that a refusal can only come from the row being fixed.
        run(rows::workspace(store(), id, kAnn.id, id));
        EXPECT_EQ(failure(delete_workspace(state(), kAnn, id)),
                  std::pair(AppError::Kind::Forbidden, std::string(workspace_access::kCannotManage)));
        EXPECT_EQ(failure(update_workspace(state(), kAnn, id, {.name = "mine"})),
                  std::pair(AppError::Kind::Forbidden, std::string(workspace_access::kCannotChange)));
        // Bob is neither owner nor member, yet he can read the row, and it has survived both
        // refused calls.
        EXPECT_EQ(run(get_workspace(state(), kBob, id)).id, id);
    }
}

// Shared access shows the workspace and only the caller's own environments.
TEST_P(WorkspaceServiceTest, DetailsShowTheEnvironmentsTheCallerReaches) {
    WorkspaceRow mine = create(kAnn, "Mine");
    db::Store s = store();
    run(rows::workspace(s, "ws_dev", kBob.id, "dev"));
    // Each environment uses one text as both id and name. "b-ann" is inserted before "a-bob", so
    // the order expected below cannot be mere insertion order.
    for (const auto& [ws, user, env] : {std::tuple{mine.id, kAnn.id, "b-ann"}, {mine.id, kBob.id, "a-bob"},
                                        {std::string("ws_dev"), kAnn.id, "dev-ann"},
                                        {std::string("ws_dev"), kBob.id, "dev-bob"}})
        run(rows::environment(s, env, ws, user, env));

    auto names = [](const models::WorkspaceDetail& d) {
        std::vector<std::string> out;
        for (const auto& e : d.environments) out.push_back(e.name);
        return out;
    };
    // In an ordinary workspace the owner sees the environments of other users as well.
    EXPECT_EQ(names(run(get_workspace_detail(state(), kAnn, "Mine"))), (std::vector<std::string>{"a-bob", "b-ann"}));
    EXPECT_EQ(names(run(get_workspace_detail(state(), kAnn, "ws_dev"))), std::vector<std::string>{"dev-ann"});
    // Bob owns the ws_dev row but still sees only his own environment there, so ownership does not
    // widen the shared view.
    EXPECT_EQ(names(run(get_workspace_detail(state(), kBob, "ws_dev"))), std::vector<std::string>{"dev-bob"});
    auto all = run(list_workspaces_detail(state(), kAnn));
    ASSERT_EQ(all.size(), 1u);  // ws_dev stays out: Bob owns it and it is the lists' hidden row
    EXPECT_EQ(all[0].workspace.id, mine.id);
    EXPECT_EQ(names(all[0]), (std::vector<std::string>{"a-bob", "b-ann"}));
    std::string json = json::to_string(all);
    EXPECT_NE(json.find("\"password\":null,"), std::string::npos);
    EXPECT_EQ(json.find("\"password\":\""), std::string::npos);
}

// The lists: in name order, without ws_dev and inactive rows; a caller who
// sees nothing gets ws_dev on SQLite (made when missing, never another 'dev').
TEST_P(WorkspaceServiceTest, ListsAndTheDevFallback) {
    // Bob's workspace has the fallback's name but not its id. Matching by name would hand it to
    // Ann.
    run(rows::workspace(store(), "w_bob_dev", kBob.id, "dev"));
    EXPECT_EQ(list_ids(kAnn), cloud() ? std::vector<std::string>{} : std::vector<std::string>{"ws_dev"});
    if (!cloud()) {
        // The listing just above created this row as a side effect and made Ann its owner, so this
        // check must come after it.
        auto dev = run(get_workspace(state(), kAnn, "ws_dev"));
        EXPECT_EQ(dev.user_id, kAnn.id);
        EXPECT_EQ(dev.name, "dev");
        EXPECT_EQ(run(list_workspaces_detail(state(), kAnn)).at(0).workspace.id, "ws_dev");
    }
    // Created out of order, with an uppercase name that comes first when compared by character
    // code: "Z" is 90 and "a" is 97. Ignoring case would put it last.
    WorkspaceRow b = create(kAnn, "b");
    WorkspaceRow a = create(kAnn, "a");
    WorkspaceRow upper = create(kAnn, "Z");
    update(kAnn, create(kAnn, "inactive").id, {.is_active = false});
    // On SQLite the ws_dev row made earlier still exists and belongs to Ann, but it drops out of
    // the list as soon as she has a workspace of her own.
    EXPECT_EQ(list_ids(kAnn), (std::vector<std::string>{upper.id, a.id, b.id}));
    EXPECT_EQ(list_ids(kBob), (std::vector<std::string>{"w_bob_dev"}));
}

INSTANTIATE_TEST_SUITE_P(Engines, WorkspaceServiceTest, test::kEngines, test::engine_name);

// An instantiation applies to a whole suite, so tests for the cloud engine alone need their own
// suite name. The fixture is inherited, but the tests of the base suite are not run again.
class CloudDeleteTest : public WorkspaceServiceTest {};

// One transaction: a failing step keeps the workspace and everything in it.
TEST_P(CloudDeleteTest, AFailingStepRollsBackEverything) {
    WorkspaceRow w = create(kAnn, "Kept");
    db::Store s = store();
    run(rows::environment(s, "env1", w.id, kAnn.id, "Env"));
    run(rows::member(s, w.id, kBob.id, kBob.email, "Editor", "active"));
    // Renaming the table makes the delete's use of it fail inside the database. Only the
    // PostgreSQL text is needed, because this suite runs on the cloud engine alone.
    run(s.execute({"ALTER TABLE tbl_recycle_bin RENAME TO tbl_recycle_bin_gone", ""}, {}));
    EXPECT_EQ(failure(delete_workspace(state(), kAnn, w.id)).first, AppError::Kind::DatabaseError);
    // The workspace, its environment and its member row must all remain, whichever of them the
    // delete had handled before the failure.
    EXPECT_EQ(run(get_workspace(state(), kAnn, w.id)).id, w.id);
    EXPECT_EQ(run(rows::count_in(s, "tbl_app_environments", w.id)), 1);
    EXPECT_EQ(run(rows::count_in(s, "tbl_workspace_members", w.id)), 1);
}

// The local copy of a deleted cloud workspace goes as well, even when only
// the local store holds it.
TEST_P(CloudDeleteTest, DeleteAlsoRemovesTheLocalCopy) {
    WorkspaceRow w = create(kAnn, "Both");
    db::Store local(state().sqlite_pool);
    // SetUp wrote the users to the cloud store only, so Ann has to be added to the local one as
    // well.
    run(rows::user(local, kAnn.id, kAnn.email));
    run(rows::workspace(local, w.id, kAnn.id, "Both"));
    // This membership exists only locally, so a cleanup guided by the cloud's member rows would
    // miss it.
    run(rows::member(local, w.id, kBob.id, kBob.email, "Editor", "active"));
    EXPECT_TRUE(run(delete_workspace(state(), kAnn, w.id)));
    // The workspace table is keyed by id and not workspace_id, so count_in does not fit here.
    EXPECT_EQ(run(local.fetch_scalar<std::int64_t>({"", "SELECT COUNT(*) FROM tbl_wordspace WHERE id = ?"},
                                                   db::params(w.id))),
              0);
    EXPECT_EQ(run(rows::count_in(local, "tbl_workspace_members", w.id)), 0);
}

INSTANTIATE_TEST_SUITE_P(Cloud, CloudDeleteTest, ::testing::Values(test::Engine::cloud), test::engine_name);

TEST(DropDevWorkspace, RemovesOnlyTheExactId) {
    auto row = [](const char* id) {
        WorkspaceRow r;
        r.id = id;
        return r;
    };
    // The comparison is by exact case, so "WS_DEV" stays, and the remaining rows keep their order.
    auto kept = drop_dev_workspace({row("a"), row("ws_dev"), row("WS_DEV"), row("b")});
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].id, "a");
    EXPECT_EQ(kept[1].id, "WS_DEV");
    EXPECT_EQ(kept[2].id, "b");
}

}  // namespace
}  // namespace korvi::service::workspace_service
