/*
 * Checks where workspace writes end up when a local store and a cloud database are both in play.
 * Most tests let the cloud connect during a call through with_cloud_arriving() and then compare
 * the same rows in both stores as text: invitations, links, members and feature flags. The last
 * test connects the cloud beforehand and works on rows that only the local store holds, first with
 * refused calls that must leave no trace, then with permitted ones. Its steps build on each other,
 * since later calls reuse the same rows and request objects.
 */
#include "service/workspace_service.hpp"

#include "service/workspace_rows.hpp"
#include "support/engine.hpp"
#include "support/postgres_cluster.hpp"

#include <gtest/gtest.h>

namespace korvi::service {
namespace {

namespace ws = workspace_service;
namespace rows = test::workspace_rows;
using test::SignedInUser;
using workspace_access::Caller;

// The casts and the '-' for missing values give both database engines one text form, so rows can
// be compared as strings.
constexpr std::string_view kInviteColumns =
    "id, workspace_id, workspace_name, inviter_user_id, inviter_email, invitee_email, "
    "COALESCE(invitee_user_id, '-'), role, COALESCE(invite_code, '-'), status, CAST(created_at AS TEXT), "
    "CAST(expires_at AS TEXT)";

// Writes on the local store while a cloud database is connected in the middle
// of the operation: the cloud copies arrive through the mirror queue.
class WorkspaceMirror : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : test::kOutsideSettings) env.unset(name);
        env.set("EMAIL_PROVIDER", "console").unset("KORVI_SHARED_USER_ID").unset("KORVI_PLACEHOLDER_DOMAIN");
        runtime_.emplace(1);
        state_ = db::AppState::create(runtime_->run(db::init_sqlite(std::string("sqlite::memory:"))));
        ann_ = run(test::seed_signed_in_user(*state_, "ann@example.test", "Ann"));
        run(rows::workspace(local(), "ws_team", ann_.id, "Team"));
    }
    void TearDown() override {
        // State before runtime, the reverse of how SetUp built them.
        state_.reset();
        runtime_.reset();
    }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return runtime_->run(std::move(task));
    }
    db::Store local() { return db::Store(state_->sqlite_pool); }
    static Caller caller(const SignedInUser& u) { return Caller{u.id, u.email}; }

    // The operation chooses the local store and finds `cloud` at its second
    // read of the slot; then its copies have run, and the slot is empty again.
    template <class T>
    T with_cloud_arriving(const db::PgPool& cloud, boost::asio::awaitable<T> operation) {
        // The slot has to be prepared before the operation runs, because the operation's first
        // read must still find no cloud.
        state_->cloud_pool.set_after_reads(1, cloud);
        T result = run(std::move(operation));
        // Waits for the queued copies before the slot is emptied and before the caller compares
        // the stores.
        run(state_->mirror_queue.drained());
        state_->cloud_pool = db::CloudPoolSlot();
        return result;
    }

    std::vector<std::string> lines(const db::Store& s, const std::string& sql, const std::string& param) {
        return run(rows::text_rows(s, sql, param));
    }
    std::vector<std::string> invite_rows(const db::Store& s, const std::string& id) {
        return lines(s, "SELECT " + std::string(kInviteColumns) + " FROM tbl_workspace_invites WHERE id = $1", id);
    }
    // Reads one member row as a single line, or nothing when the id is absent. A promoted
    // invitation is looked up here too, since it keeps its id.
    std::vector<std::string> member(const db::Store& s, const std::string& id) {
        return lines(s,
                     "SELECT id, workspace_id, user_id, name, email, role, status, CAST(joined_at AS TEXT), "
                     "feature_overrides FROM tbl_workspace_members WHERE id = $1",
                     id);
    }
    std::vector<std::string> links(const db::Store& s, const std::string& user_id) {
        return lines(s,
                     "SELECT id, user_id, invite_user_id FROM tbl_user_mapping WHERE user_id = $1 OR "
                     "invite_user_id = $1 ORDER BY id",
                     user_id);
    }

    // The kind of error an operation ends with; none when it succeeds.
    template <class T>
    std::optional<AppError::Kind> error_of(boost::asio::awaitable<T> operation) {
        try {
            // The result is dropped, as only the refusal matters. An exception that is not an
            // AppError passes through and fails the test.
            run(std::move(operation));
        } catch (const AppError& e) {
            return e.kind();
        }
        return std::nullopt;
    }

    models::SendWorkspaceInviteDto invitation(std::string invitee) {
        models::SendWorkspaceInviteDto dto;
        dto.workspace_id = "ws_team";
        dto.workspace_name = "Team";
        dto.invitee_email = std::move(invitee);
        return dto;
    }

    test::EnvGuard env;
    std::optional<test::AsyncRunner> runtime_;
    std::optional<db::AppState> state_;
    SignedInUser ann_;
};

TEST_F(WorkspaceMirror, ACodeInvitationAndItsRedemptionReachTheCloud) {
    KORVI_REQUIRE_POSTGRES(pg);
    db::PgPool cloud = run(db::connect_postgres(pg.create_database()));
    db::Store in_cloud(cloud);

    // The address belongs to nobody yet, so the reply must hold a code, which Bob redeems below
    // once he has an account.
    auto sent = with_cloud_arriving(cloud, ws::send_invite(*state_, caller(ann_), invitation("Bob@example.test")));
    ASSERT_TRUE(sent.invite_id && sent.invite_code);
    const std::string id = *sent.invite_id;
    EXPECT_EQ(invite_rows(in_cloud, id), invite_rows(local(), id));
    EXPECT_EQ(invite_rows(in_cloud, id).size(), 1u);

    SignedInUser bob = run(test::seed_signed_in_user(*state_, "bob@example.test", "Bob"));
    models::ValidateInviteCodeDto redeem{"Team", "", "bob@example.test", *sent.invite_code};
    auto redeemed = with_cloud_arriving(cloud, ws::validate_invite_code(*state_, caller(bob), redeem));
    EXPECT_FALSE(redeemed.is_registered);  // answered by the local store

    EXPECT_EQ(invite_rows(in_cloud, id), invite_rows(local(), id));
    // The bars on both sides make the search match a whole column. at() throws if the copy is
    // missing, which also fails the test.
    EXPECT_NE(invite_rows(in_cloud, id).at(0).find("|accepted|"), std::string::npos);
    EXPECT_EQ(links(in_cloud, bob.id), links(local(), bob.id));
    EXPECT_EQ(links(in_cloud, bob.id).size(), 2u);
    // The inviter as the local store has them, but never with a session token.
    EXPECT_EQ(lines(in_cloud, "SELECT email, password, COALESCE(token, 'no token') FROM tbl_user_master WHERE id = $1",
                    ann_.id),
              std::vector<std::string>{"ann@example.test||no token"});
    // Bob's copy carries a generic first name, although his local account says Bob.
    EXPECT_EQ(lines(in_cloud, "SELECT first_name, email FROM tbl_user_master WHERE id = $1", bob.id),
              std::vector<std::string>{"Invited Member|bob@example.test"});
}

TEST_F(WorkspaceMirror, AMemberInvitationAndItsAcceptanceReachTheCloud) {
    KORVI_REQUIRE_POSTGRES(pg);
    db::PgPool cloud = run(db::connect_postgres(pg.create_database()));
    db::Store in_cloud(cloud);
    SignedInUser carol = run(test::seed_signed_in_user(*state_, "carol@example.test", "Carol"));
    // Dana's cloud account is another id than her local one; Ed is known to the cloud only.
    SignedInUser dana = run(test::seed_signed_in_user(*state_, "dana@example.test", "Dana"));
    run(rows::user(in_cloud, "usr_dana_cloud", "DANA@example.test"));
    run(rows::user(in_cloud, "usr_ed_cloud", "ed@example.test"));

    auto to_carol = with_cloud_arriving(cloud, ws::send_invite(*state_, caller(ann_), invitation("carol@example.test")));
    ASSERT_TRUE(to_carol.is_registered);
    const std::string id = *to_carol.invite_id;
    EXPECT_EQ(invite_rows(in_cloud, id), invite_rows(local(), id));
    // The invitee's local account is copied; the inviter gets a placeholder.
    EXPECT_EQ(lines(in_cloud, "SELECT first_name, email FROM tbl_user_master WHERE id = $1", carol.id),
              std::vector<std::string>{"Member|carol@example.test"});
    EXPECT_EQ(lines(in_cloud, "SELECT first_name FROM tbl_user_master WHERE id = $1", ann_.id),
              std::vector<std::string>{"Inviter"});

    auto to_dana = with_cloud_arriving(cloud, ws::send_invite(*state_, caller(ann_), invitation("dana@example.test")));
    // Read on its own instead of being compared with the local row, because the two stores know
    // Dana under different ids.
    auto dana_in_cloud = invite_rows(in_cloud, *to_dana.invite_id);
    ASSERT_EQ(dana_in_cloud.size(), 1u);
    EXPECT_NE(dana_in_cloud[0].find("|usr_dana_cloud|"), std::string::npos) << dana_in_cloud[0];
    // The copy must reuse the account found by e-mail and not add a second one under her local id.
    EXPECT_TRUE(lines(in_cloud, "SELECT id FROM tbl_user_master WHERE id = $1", dana.id).empty());

    auto to_ed = with_cloud_arriving(cloud, ws::send_invite(*state_, caller(ann_), invitation("ed@example.test")));
    EXPECT_TRUE(to_ed.is_registered);  // found in the cloud, and copied here
    EXPECT_EQ(lines(local(), "SELECT first_name FROM tbl_user_master WHERE id = $1", "usr_ed_cloud"),
              std::vector<std::string>{"Test"});
    EXPECT_EQ(invite_rows(in_cloud, *to_ed.invite_id), invite_rows(local(), *to_ed.invite_id));

    auto accepted = with_cloud_arriving(cloud, ws::accept_invite(*state_, caller(carol), id));
    EXPECT_EQ(accepted.status, "accepted");
    EXPECT_EQ(invite_rows(in_cloud, id), invite_rows(local(), id));
    // One link in the cloud: from the inviter, with the local row's id.
    auto local_links = links(local(), carol.id);
    ASSERT_EQ(local_links.size(), 2u);
    auto cloud_links = links(in_cloud, carol.id);
    // Acceptance leaves two links locally and one in the cloud. Comparing whole lines proves that
    // the copy kept the local id and did not get one of its own.
    ASSERT_EQ(cloud_links.size(), 1u);
    EXPECT_NE(std::find(local_links.begin(), local_links.end(), cloud_links[0]), local_links.end());
    EXPECT_NE(cloud_links[0].find("|" + ann_.id + "|" + carol.id), std::string::npos) << cloud_links[0];
}

TEST_F(WorkspaceMirror, MemberAndFlagWritesReachTheCloud) {
    KORVI_REQUIRE_POSTGRES(pg);
    db::PgPool cloud = run(db::connect_postgres(pg.create_database()));
    db::Store in_cloud(cloud);

    models::CreateWorkspaceMemberDto add;
    add.id = "mem_kim";
    add.workspace_id = "ws_team";
    add.user_id = "usr_kim";
    add.name = "Kim";
    add.email = "kim@example.test";
    add.feature_overrides = "{}";
    with_cloud_arriving(cloud, ws::add_member(*state_, caller(ann_), add));
    // Makes sure there is a row to compare, since two empty results would be equal as well.
    ASSERT_EQ(member(local(), "mem_kim").size(), 1u);
    EXPECT_EQ(member(in_cloud, "mem_kim"), member(local(), "mem_kim"));

    // A second add of the id names another workspace and person: the copy,
    // like the local row, keeps the stored ones.
    add.workspace_id = "ws_other";
    add.email = "other@example.test";
    add.role = "Admin";
    add.feature_overrides.reset();
    with_cloud_arriving(cloud, ws::add_member(*state_, caller(ann_), add));
    EXPECT_EQ(member(in_cloud, "mem_kim"), member(local(), "mem_kim"));
    EXPECT_NE(member(in_cloud, "mem_kim").at(0).find("|ws_team|usr_kim|Kim|kim@example.test|Admin|active|"),
              std::string::npos);

    models::UpdateWorkspaceMemberDto update;
    update.id = "mem_kim";
    update.status = "blocked";
    update.feature_overrides = R"({"beta":true})";
    with_cloud_arriving(cloud, ws::update_member(*state_, caller(ann_), update));
    EXPECT_EQ(member(in_cloud, "mem_kim"), member(local(), "mem_kim"));
    EXPECT_NE(member(in_cloud, "mem_kim").at(0).find("|blocked|"), std::string::npos);

    // A listed invitation that both stores hold goes from both.
    for (const db::Store& s : {in_cloud, local()})
        run(rows::invite_row(
            s, rows::Invite{"inv_lee", "ws_team", "lee@example.test", std::nullopt, "Editor", "pending", 1, 2}));
    // remove_member() takes the id of a member or of an invitation. Its answer is true in both
    // cases, and each row must then be gone from the cloud.
    EXPECT_TRUE(with_cloud_arriving(cloud, ws::remove_member(*state_, caller(ann_), "mem_kim")));
    EXPECT_TRUE(with_cloud_arriving(cloud, ws::remove_member(*state_, caller(ann_), "inv_lee")));
    EXPECT_TRUE(member(in_cloud, "mem_kim").empty());
    EXPECT_TRUE(invite_rows(in_cloud, "inv_lee").empty());
    EXPECT_TRUE(invite_rows(local(), "inv_lee").empty());

    // The time stands last so that the check below can cut it off. It is still part of the full
    // comparison between the two stores.
    const std::string flag_sql =
        "SELECT id, workspace_id, feature_key, CAST(is_enabled AS TEXT), CAST(updated_at AS TEXT) "
        "FROM tbl_workspace_feature_flags WHERE workspace_id = $1";
    models::SetFeatureFlagDto flag{"ws_team", "dark", true};
    with_cloud_arriving(cloud, ws::set_feature_flag(*state_, caller(ann_), flag));
    flag.is_enabled = false;
    with_cloud_arriving(cloud, ws::set_feature_flag(*state_, caller(ann_), flag));
    auto flags = lines(in_cloud, flag_sql, "ws_team");
    EXPECT_EQ(flags, lines(local(), flag_sql, "ws_team"));
    // Two writes of the same workspace and key leave one row, so the second one updated the first.
    ASSERT_EQ(flags.size(), 1u);
    // Cutting at the last bar turns ws_team_dark|ws_team|dark|0|time into the expected text. The
    // id is the workspace and the key joined by an underscore, and 0 is the second write's false.
    EXPECT_EQ(flags[0].substr(0, flags[0].rfind('|')), "ws_team_dark|ws_team|dark|0");
}

// With a cloud database connected from the start, rows the local store alone
// holds are still found there: the access check decides on their local
// workspace, and the change is made where they are.
TEST_F(WorkspaceMirror, OnTheCloudPathRowsOnlyTheLocalStoreHoldsAreChangedThere) {
    KORVI_REQUIRE_POSTGRES(pg);
    db::PgPool cloud = run(db::connect_postgres(pg.create_database()));
    db::Store in_cloud(cloud);
    SignedInUser bob = run(test::seed_signed_in_user(*state_, "bob@example.test", "Bob"));
    SignedInUser stu = run(test::seed_signed_in_user(*state_, "stu@example.test", "Stu"));
    // Stu manages a workspace of the cloud database only.
    run(rows::user(in_cloud, stu.id, stu.email));
    // Gives Stu a workspace he owns, so that his later attempt on mem_zoe names a target he may
    // use and fails only because of the stored row.
    run(rows::workspace(in_cloud, "ws_stu", stu.id, "Stu's"));
    // Each member has a part: mem_kim is updated and removed, mem_bob leaves, and mem_zoe is added
    // again. The differing join times 5, 6 and 7 show whether a row kept its own.
    for (const rows::Member& m :
         {rows::Member{"mem_kim", "ws_team", "usr_kim", "Kim", "kim@example.test", "Editor", "active", 5, "{}"},
          rows::Member{"mem_bob", "ws_team", bob.id, "Bob", bob.email, "Editor", "active", 6, std::nullopt},
          rows::Member{"mem_zoe", "ws_team", "usr_zoe", "Zoe", "zoe@example.test", "Editor", "active", 7,
                       std::nullopt}})
        run(rows::member_row(local(), m));
    // The capitals test that an invitation is tied to mem_kim's address without regard to case.
    run(rows::invite_row(local(), rows::Invite{"inv_kim", "ws_team", "KIM@example.test", std::nullopt, "Editor",
                                               "pending", 1, 2}));
    run(rows::invite_row(local(), rows::Invite{"inv_lee", "ws_team", "lee@example.test", std::nullopt, "Viewer",
                                               "pending", 1, 2}));
    run(rows::invite_row(local(), rows::Invite{"inv_mo", "ws_team", "mo@example.test", std::nullopt, "Viewer",
                                               "pending", 1, 2}));
    // Set after the local rows are seeded. From here each operation finds the cloud at its first
    // read of the slot, unlike in the tests above.
    state_->cloud_pool.set(cloud);
    // Repeats the column order of member() and its NULL text, so that a reply can be compared
    // directly with the stored row.
    auto reply_line = [](const models::WorkspaceMemberRow& r) {
        return r.id + "|" + r.workspace_id + "|" + r.user_id + "|" + r.name + "|" + r.email + "|" + r.role + "|" +
               r.status + "|" + std::to_string(r.joined_at) + "|" + r.feature_overrides.value_or("NULL");
    };
    auto status_of = [&](const std::string& invite_id) {
        return lines(local(), "SELECT status FROM tbl_workspace_invites WHERE id = $1", invite_id);
    };
    using Kind = AppError::Kind;

    // Refused on the local row's workspace: Bob edits there, Stu is a stranger to it.
    models::UpdateWorkspaceMemberDto update;
    update.id = "mem_kim";
    update.status = "blocked";
    // Bob is an Editor of ws_team, so he may know the member exists but may not change it.
    EXPECT_EQ(error_of(ws::update_member(*state_, caller(bob), update)), Kind::Forbidden);
    // For Stu the same request ends as not found, which does not reveal that the row exists.
    EXPECT_EQ(error_of(ws::update_member(*state_, caller(stu), update)), Kind::NotFoundError);
    EXPECT_EQ(error_of(ws::remove_member(*state_, caller(bob), "mem_kim")), Kind::Forbidden);
    // A stranger's removal returns false without an error, the same answer as for an id that is no
    // longer there.
    EXPECT_FALSE(run(ws::remove_member(*state_, caller(stu), "inv_lee")));
    models::CreateWorkspaceMemberDto add;
    add.id = "mem_zoe";
    // The request names Stu's own workspace but the id of a ws_team member. The check has to go by
    // the stored row, or Stu could take over mem_zoe.
    add.workspace_id = "ws_stu";
    add.name = "Mine";
    add.email = "mine@example.test";
    EXPECT_EQ(error_of(ws::add_member(*state_, caller(stu), add)), Kind::NotFoundError);
    EXPECT_EQ(member(local(), "mem_kim"),
              std::vector<std::string>{"mem_kim|ws_team|usr_kim|Kim|kim@example.test|Editor|active|5|{}"});
    EXPECT_EQ(member(local(), "mem_zoe"),
              std::vector<std::string>{"mem_zoe|ws_team|usr_zoe|Zoe|zoe@example.test|Editor|active|7|NULL"});
    EXPECT_EQ(status_of("inv_lee"), std::vector<std::string>{"pending"});
    // The refused add must not have written a row to the cloud either.
    EXPECT_TRUE(member(in_cloud, "mem_zoe").empty());

    // The update is made and read back locally, the member's invitations follow.
    auto updated = run(ws::update_member(*state_, caller(ann_), update));
    EXPECT_EQ(std::vector<std::string>{reply_line(updated)}, member(local(), "mem_kim"));
    EXPECT_EQ(updated.status, "blocked");
    // inv_kim was pending and is never named in the update. It follows because it invites the
    // blocked member's address to the same workspace.
    EXPECT_EQ(status_of("inv_kim"), std::vector<std::string>{"blocked"});
    // The same request object now carries an invitation's id. Setting it to active creates a
    // member row under that id, in the invitation's workspace and with its address.
    update.id = "inv_mo";
    update.status = "active";
    auto promoted = run(ws::update_member(*state_, caller(ann_), update));
    EXPECT_EQ(std::vector<std::string>{reply_line(promoted)}, member(local(), "inv_mo"));
    EXPECT_EQ(promoted.workspace_id + "|" + promoted.email, "ws_team|mo@example.test");
    // Without this wait, a missing cloud row could just mean that the copy had not run yet.
    run(state_->mirror_queue.drained());
    EXPECT_TRUE(member(in_cloud, "mem_kim").empty());  // the copy updates, it never inserts

    // An add of the local id keeps its workspace, user, e-mail and join time,
    // and the cloud row written is that row.
    add.role = "Admin";
    auto added = run(ws::add_member(*state_, caller(ann_), add));
    const std::string kept = "mem_zoe|ws_team|usr_zoe|Mine|zoe@example.test|Admin|active|7|NULL";
    EXPECT_EQ(reply_line(added), kept);
    EXPECT_EQ(member(in_cloud, "mem_zoe"), std::vector<std::string>{kept});
    EXPECT_EQ(member(local(), "mem_zoe"), std::vector<std::string>{kept});

    // Removals: a member row, a member leaving, a listed invitation; then nothing is left to remove.
    EXPECT_TRUE(run(ws::remove_member(*state_, caller(ann_), "mem_kim")));
    // Bob could not remove mem_kim as an Editor, but he may remove his own row.
    EXPECT_TRUE(run(ws::remove_member(*state_, caller(bob), "mem_bob")));
    EXPECT_TRUE(run(ws::remove_member(*state_, caller(ann_), "inv_lee")));
    EXPECT_TRUE(member(local(), "mem_kim").empty());
    EXPECT_TRUE(member(local(), "mem_bob").empty());
    EXPECT_TRUE(status_of("inv_lee").empty());
    EXPECT_EQ(status_of("inv_kim"), std::vector<std::string>{"blocked"});  // another id
    // Removing an id a second time returns false and does not throw.
    for (const char* id : {"mem_kim", "inv_lee"}) EXPECT_FALSE(run(ws::remove_member(*state_, caller(ann_), id)));
}

}  // namespace
}  // namespace korvi::service
