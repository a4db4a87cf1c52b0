/*
 * Holds one access rule to a single table of cases, whether it is asked by id, by loaded row,
 * through the workspace list, through SQL conditions or as the guard of a create. The
 * parameterised fixture writes the cases into the store of the engine under test, and the tests
 * compare the answers with the same table, so a new case also needs its rows in seed(). The store
 * lives only between the base fixture's set-up and tear-down. The last test needs no store and
 * checks the reply for each level and need.
 */
#include "service/workspace_access.hpp"

#include "service/workspace_rows.hpp"
#include "support/engine.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace korvi::service::workspace_access {

// Lets gtest print a level by name when a check fails. The enumerator's number is the index, so
// the names must follow the enum's order from none at 0 to owner at 4, and a further level without
// a name would read past the array.
static std::ostream& operator<<(std::ostream& os, Access a) {
    constexpr const char* names[] = {"none", "shared", "member", "manager", "owner"};
    return os << names[static_cast<int>(a)];
}

namespace {

namespace rows = test::workspace_rows;
using models::WorkspaceRow;

constexpr const char* kSharedUserId = "0b5d6f7e-1c2d-4e3f-8a9b-0c1d2e3f4a5b";
const Caller kCaller{"u_caller", "Carol@Example.test"};

// One workspace per case, each seen by kCaller.
struct Case {
    const char* id;
    const char* owner;
    Access access;
    bool listed;
    bool active = true;
};
// Several cases differ from another in one detail. The role Admin gives manager while admin in
// lower case gives member, and a member row with the role Owner still gives manager, because owner
// comes from the workspace's own user id.
const Case kCases[] = {
    {"w_owned", "u_caller", Access::owner, true},
    {"w_editor", "u_owner", Access::member, true},
    {"w_admin", "u_owner", Access::manager, true},
    {"w_admin_lower", "u_owner", Access::member, true},
    {"w_role_owner", "u_owner", Access::manager, true},
    {"w_member_by_email", "u_owner", Access::member, true},
    {"w_member_not_active", "u_owner", Access::none, false},
    {"w_blocked_invited", "u_owner", Access::none, false},
    {"w_invite_admin_by_email", "u_owner", Access::manager, true},
    {"w_invite_by_id", "u_owner", Access::member, true},
    {"w_invite_pending", "u_owner", Access::none, false},
    {"w_stranger", "u_owner", Access::none, false},
    {"w_usr_default", "usr_default", Access::shared, true},
    {"w_placeholder", "u_placeholder", Access::shared, true},
    {"w_placeholder_lookalike", "u_lookalike", Access::none, false},
    {"w_local", "u_local", Access::shared, true},
    {"w_shared_user", kSharedUserId, Access::shared, true},
    {"w_shared_blocked", "usr_default", Access::shared, true},
    {"w_owned_blocked", "u_caller", Access::owner, true},
    {"w_inactive", "u_caller", Access::owner, false, false},
    // The fixed rows: shared whatever their owner and member rows say, and
    // listed only by the other rules (the lists drop ws_dev themselves).
    {"ws_dev", "u_caller", Access::shared, true},
    {"ws_default", "u_owner", Access::shared, true},
};

class WorkspaceAccessTest : public test::EngineTest {
protected:
    WorkspaceAccessTest() {
        // A "_" in the domain must stay a letter in the pattern.
        env.set("KORVI_PLACEHOLDER_DOMAIN", "ph_x.invalid").set("KORVI_SHARED_USER_ID", kSharedUserId);
    }
    void SetUp() override {
        EngineTest::SetUp();
        // A skip in the base SetUp leaves only that function, so this one has to stop by itself
        // before it touches the engine's state.
        if (IsSkipped()) return;
        auto cloud_pool = run(db::get_cloud_pool(state()));
        store_.emplace(cloud_pool ? db::Store(*cloud_pool) : db::Store(state().sqlite_pool));
        seed();
    }
    void TearDown() override {
        // The store is built on a pool from the base fixture's state, so it goes first.
        store_.reset();
        EngineTest::TearDown();
    }

    const db::Store& store() { return *store_; }

    void seed() {
        const db::Store& s = store();
        for (auto [id, email] : std::initializer_list<std::pair<const char*, const char*>>{
                 {"u_caller", "carol@example.test"},
                 {"u_owner", "owner@example.test"},
                 {"usr_default", "default@example.test"},
                 {"u_placeholder", "Someone@PH_X.invalid"},
                 {"u_lookalike", "someone@phyx.invalid"},
                 {"u_local", "someone@local"},
                 {kSharedUserId, "shared@example.test"}})
            run(rows::user(s, id, email));
        for (const Case& c : kCases) run(rows::workspace(s, c.id, c.owner, c.id, c.active));

        // Rows that must match by user id alone carry this other address. w_member_by_email does
        // the reverse, with an id that is not the caller's.
        const std::string other_mail = "other@example.test";
        run(rows::member(s, "w_editor", "u_caller", other_mail, "Editor", "active"));
        run(rows::member(s, "w_admin", "u_caller", other_mail, "Admin", "active"));
        run(rows::member(s, "w_admin_lower", "u_caller", other_mail, "admin", "active"));
        run(rows::member(s, "w_role_owner", "u_caller", other_mail, "Owner", "active"));
        run(rows::member(s, "w_member_by_email", "placeholder-id", "CAROL@example.TEST", "Editor", "active"));
        run(rows::member(s, "w_member_not_active", "u_caller", other_mail, "Admin", "invited"));
        // The block has to win over the accepted Admin invitation on the next line, which without
        // it would give manager, as w_invite_admin_by_email shows.
        run(rows::member(s, "w_blocked_invited", "u_caller", other_mail, "Editor", "blocked"));
        run(rows::invite(s, "w_blocked_invited", "u_caller", "carol@example.test", "Admin", "accepted"));
        run(rows::invite(s, "w_invite_admin_by_email", "", "carol@EXAMPLE.test", "Admin", "accepted"));
        run(rows::invite(s, "w_invite_by_id", "u_caller", other_mail, "Editor", "accepted"));
        // The id and the e-mail both match here, so only the pending status keeps the level at
        // none.
        run(rows::invite(s, "w_invite_pending", "u_caller", "carol@example.test", "Admin", "pending"));
        // A block cancels membership, not what the owner gives: this workspace stays shared
        // through usr_default, and w_owned_blocked stays with its owner.
        run(rows::member(s, "w_shared_blocked", "u_caller", other_mail, "Editor", "blocked"));
        run(rows::member(s, "w_owned_blocked", "u_caller", other_mail, "Editor", "blocked"));
        run(rows::member(s, "ws_default", "u_caller", other_mail, "Admin", "active"));
        // Rows of another member everywhere, which the caller must not borrow.
        for (const Case& c : kCases) run(rows::member(s, c.id, "u_owner", "owner@example.test", "Admin", "active"));
    }

    // Ids of the rows of table (alias t) that pass the condition.
    std::set<std::string> ids_where(const SqlCondition& condition, std::string_view table) {
        // The two texts differ only in the condition, written for each dialect. The table is
        // pasted in front of the alias, so a subquery in parentheses works too.
        std::string pg = "SELECT t.id FROM " + std::string(table) + " t WHERE " + condition.postgres;
        std::string lite = "SELECT t.id FROM " + std::string(table) + " t WHERE " + condition.sqlite;
        auto p = run(condition_params(kCaller));
        auto found = run(store().with_rows(db::Statement{pg, lite}, std::move(p), [](const auto& r) {
            std::set<std::string> out;
            for (std::size_t i = 0; i < r.size(); ++i) out.insert(db::get<std::string>(r, i, "id"));
            return out;
        }));
        return found;
    }

    std::optional<db::Store> store_;
};

WorkspaceRow stored_row(const Case& c) {
    WorkspaceRow row;
    row.id = c.id;
    row.user_id = c.owner;
    row.name = c.id;
    row.is_active = c.active;
    return row;
}

TEST_P(WorkspaceAccessTest, EachCaseGivesItsAccessByIdAndByRow) {
    for (const Case& c : kCases) {
        EXPECT_EQ(run(access_of(store(), kCaller, std::string_view(c.id))), c.access) << c.id;
        EXPECT_EQ(run(access_of(store(), kCaller, stored_row(c))), c.access) << c.id;
    }
    EXPECT_EQ(run(access_of(store(), kCaller, std::string_view("no-such-workspace"))), Access::none);
}

// The list, the SQL conditions and the access check are one rule.
TEST_P(WorkspaceAccessTest, ListAndSqlConditionsAgreeWithTheCheck) {
    std::set<std::string> listed, readable;
    for (const Case& c : kCases) {
        if (c.listed) listed.insert(c.id);
        // The comparison relies on levels that rise from none. The table gives 16 listed and 17
        // readable workspaces; the difference is w_inactive, which its owner can read but does not
        // see listed.
        if (c.access >= Access::shared) readable.insert(c.id);
    }
    std::vector<std::string> in_list;
    // A vector keeps the order the list gave, which a set would hide. Each seeded workspace has
    // its id as its name, so sorting by either one passes.
    for (const WorkspaceRow& row : run(visible_workspaces(store(), kCaller))) in_list.push_back(row.id);
    EXPECT_TRUE(std::is_sorted(in_list.begin(), in_list.end()));
    EXPECT_EQ(std::set<std::string>(in_list.begin(), in_list.end()), listed);

    EXPECT_EQ(ids_where(readable_condition("t.id"), "tbl_wordspace"), readable);

    // Two rows in every workspace, the caller's and another user's.
    std::set<std::string> reachable;
    // Adds 44 rows, two for each of the 22 cases. The expected ids come from reaches_row() and the
    // table's level, so the SQL condition is measured against the C++ rule.
    for (const Case& c : kCases) {
        for (const char* user : {"u_caller", "u_owner"}) {
            std::string env_id = std::string(c.id) + "/" + user;
            run(rows::environment(store(), env_id, c.id, user, "env"));
            if (reaches_row(c.access, kCaller, user)) reachable.insert(env_id);
        }
    }
    EXPECT_EQ(ids_where(reachable_row_condition("t.workspace_id", "t.user_id"), "tbl_app_environments"),
              reachable);
    // A row whose workspace id names no workspace is its owner's alone.
    EXPECT_EQ(ids_where(reachable_row_condition("t.workspace_id", "t.user_id"),
                        "(SELECT 'mine' AS id, 'no-such-workspace' AS workspace_id, 'u_caller' AS user_id "
                        "UNION ALL SELECT 'theirs', 'no-such-workspace', 'u_owner')"),
              std::set<std::string>{"mine"});
}

TEST_P(WorkspaceAccessTest, EmptyEmailMatchesNothingAndUnsetSharedIdMatchesNoOwner) {
    // Rows whose e-mail is empty, and a caller without one.
    run(rows::user(store(), "u_blank", "blank@example.test"));
    run(rows::workspace(store(), "w_blank_member", "u_owner", "m"));
    run(rows::workspace(store(), "w_blank_invite", "u_owner", "i"));
    run(rows::member(store(), "w_blank_member", "someone", "", "Admin", "active"));
    run(rows::invite(store(), "w_blank_invite", "", "", "Admin", "accepted"));
    const Caller blank{"u_blank", ""};
    // Both rows carry the Admin role and a status that counts, so treating two empty e-mails as
    // equal would turn these results into manager.
    EXPECT_EQ(run(access_of(store(), blank, std::string_view("w_blank_member"))), Access::none);
    EXPECT_EQ(run(access_of(store(), blank, std::string_view("w_blank_invite"))), Access::none);

    // The second value is kSharedUserId without its hyphens. Each value must drop the workspace
    // from shared to none on a store already in use, so the setting cannot be read just once at
    // start-up.
    for (const char* malformed : {"", "0b5d6f7e1c2d4e3f8a9b0c1d2e3f4a5b", "not-a-uuid"}) {
        env.set("KORVI_SHARED_USER_ID", malformed);
        EXPECT_EQ(run(access_of(store(), kCaller, std::string_view("w_shared_user"))), Access::none) << malformed;
    }
    env.unset("KORVI_SHARED_USER_ID");
    EXPECT_EQ(run(access_of(store(), kCaller, std::string_view("w_shared_user"))), Access::none);
}

TEST_P(WorkspaceAccessTest, TargetOfACreateMustBeUsable) {
    // True only for a Forbidden error with the kNoAccess text. A different AppError or no error
    // gives false, and an exception of another type fails the test.
    auto forbidden = [&](std::string_view id, Need need) {
        try {
            run(require_target(store(), kCaller, id, need));
        } catch (const AppError& e) {
            return e.kind() == AppError::Kind::Forbidden && e.message() == kNoAccess;
        }
        return false;
    };
    EXPECT_TRUE(forbidden("w_stranger", Need::read));
    EXPECT_TRUE(forbidden("w_blocked_invited", Need::read));
    // Shared access may read but not change, and a member may not manage. Both get the text a
    // stranger gets, not the separate ones that require() uses.
    EXPECT_TRUE(forbidden("w_usr_default", Need::change));
    EXPECT_TRUE(forbidden("w_editor", Need::manage));
    EXPECT_EQ(run(require_target(store(), kCaller, "w_usr_default", Need::read)), Access::shared);
    EXPECT_EQ(run(require_target(store(), kCaller, "w_editor", Need::change)), Access::member);
    // An unknown id passes with none, even for a change. A returned none thus means that no such
    // workspace exists, since an existing one without access throws.
    EXPECT_EQ(run(require_target(store(), kCaller, "no-such-workspace", Need::change)), Access::none);
}

INSTANTIATE_TEST_SUITE_P(Engines, WorkspaceAccessTest, test::kEngines, test::engine_name);

// A separate suite, so that it can be instantiated for the local engine alone: EXPLAIN QUERY PLAN
// is SQLite syntax.
class WorkspaceListPlan : public WorkspaceAccessTest {};

// The list finds the caller's workspaces, member rows and invitations
// through their indexes, without looking at every workspace (which costs 20
// times as much at 1,000 workspaces).
TEST_P(WorkspaceListPlan, UsesTheCallersIndexes) {
    std::string plan_sql = "EXPLAIN QUERY PLAN " + std::string(visible_workspaces_statement().sqlite);
    auto p = run(condition_params(kCaller));
    std::string plan = run(store().with_rows(db::Statement{"", plan_sql}, std::move(p), [](const auto& rows) {
        std::string out;
        for (std::size_t i = 0; i < rows.size(); ++i) out += db::get<std::string>(rows, i, "detail") + "\n";
        return out;
    }));
    for (const char* index : {"idx_workspace_user", "idx_ws_members_user", "idx_ws_members_email",
                              "idx_ws_invites_user", "idx_ws_invites_email"})
        EXPECT_NE(plan.find(index), std::string::npos) << index << " not in\n" << plan;
    EXPECT_EQ(plan.find("SCAN TABLE tbl_wordspace"), std::string::npos) << plan;
}

INSTANTIATE_TEST_SUITE_P(Local, WorkspaceListPlan, ::testing::Values(test::Engine::local), test::engine_name);

// The reply of every level for every need: passes, the route's 404, or 403.
TEST(WorkspaceAccessRequire, LevelsAgainstNeeds) {
    enum Outcome { ok, not_found, cannot_change, cannot_manage };
    // The need's number picks the column, so the columns must keep the enum's order. Shared access
    // gets the 404 for member but a 403 for change and manage, because a shared workspace may be
    // seen.
    const std::map<Access, std::array<Outcome, 4>> table = {
        // read, member, change, manage
        {Access::none, {not_found, not_found, not_found, not_found}},
        {Access::shared, {ok, not_found, cannot_change, cannot_manage}},
        {Access::member, {ok, ok, ok, cannot_manage}},
        {Access::manager, {ok, ok, ok, ok}},
        {Access::owner, {ok, ok, ok, ok}},
    };
    const AppError route_404 = AppError::not_found("Workspace not found with id or name: w");
    for (const auto& [access, outcomes] : table) {
        for (Need need : {Need::read, Need::member, Need::change, Need::manage}) {
            Outcome got = ok;
            try {
                require(access, need, route_404);
            } catch (const AppError& e) {
                // The text is compared along with the kind, because cannot_change and
                // cannot_manage are both Forbidden and differ in nothing else.
                if (e.kind() == AppError::Kind::NotFoundError && e.message() == route_404.message())
                    got = not_found;
                else if (e.kind() == AppError::Kind::Forbidden && e.message() == kCannotChange)
                    got = cannot_change;
                else if (e.kind() == AppError::Kind::Forbidden && e.message() == kCannotManage)
                    got = cannot_manage;
                else
                    ADD_FAILURE() << e.message();
            }
            EXPECT_EQ(got, outcomes[static_cast<int>(need)]) << access << " need " << static_cast<int>(need);
        }
    }
}

}  // namespace
}  // namespace korvi::service::workspace_access
