/*
 * Checks that invitations, and the accounts and links that go with them, arrive complete in a
 * cloud database that connects during a service call. The fixture starts each test with a new
 * in-memory local store holding Ann and her workspace ws_team, and the test creates the cloud
 * database itself. Service calls go through with_cloud_arriving(), after which the same rows are
 * read from both stores as text and compared. One test follows an invitation by code to a person
 * without an account, the other follows invitations to registered people.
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

// Nullable columns become '-' and times become text, so that a row reads as the same string from
// SQLite and PostgreSQL and can be compared whole.
constexpr std::string_view kInviteColumns =
    "id, workspace_id, workspace_name, inviter_user_id, inviter_email, invitee_email, "
    "COALESCE(invitee_user_id, '-'), role, COALESCE(invite_code, '-'), status, CAST(created_at AS TEXT), "
    "CAST(expires_at AS TEXT)";

// Writes on the local store while a cloud database is connected in the middle
// of the operation: the cloud copies arrive through the mirror queue.
class InviteMirror : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : test::kOutsideSettings) env.unset(name);
        env.set("EMAIL_PROVIDER", "console").unset("KORVI_SHARED_USER_ID").unset("KORVI_PLACEHOLDER_DOMAIN");
        runtime_.emplace(1);
        // The in-memory database starts empty for each test, so no row can come from an earlier
        // one.
        state_ = db::AppState::create(runtime_->run(db::init_sqlite(std::string("sqlite::memory:"))));
        ann_ = run(test::seed_signed_in_user(*state_, "ann@example.test", "Ann"));
        run(rows::workspace(local(), "ws_team", ann_.id, "Team"));
    }
    void TearDown() override {
        // The state was created by running tasks on the runtime, so it is dropped first, in the
        // reverse order of SetUp.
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
        // A Boost awaitable does nothing until it is awaited, so the operation passed in has not
        // read the slot yet when this line prepares it.
        state_->cloud_pool.set_after_reads(1, cloud);
        T result = run(std::move(operation));
        // The copies are queued work and may still be waiting when the operation returns. Without
        // this wait the tests could read the cloud too early.
        run(state_->mirror_queue.drained());
        state_->cloud_pool = db::CloudPoolSlot();
        return result;
    }

    // Every row of a statement (text columns), joined by "|".
    std::vector<std::string> lines(const db::Store& s, const std::string& sql, const std::string& param) {
        std::string lite = sql;
        // SQLite gets ?1 for PostgreSQL's $1. The number is kept so that one parameter can serve
        // several places, as in links(), and the loop ends because the new text contains no $1.
        for (auto at = lite.find("$1"); at != std::string::npos; at = lite.find("$1")) lite.replace(at, 2, "?1");
        auto p = db::params(param);
        return run(s.with_rows(db::Statement{sql, lite}, std::move(p), [](const auto& r) {
            std::vector<std::string> out;
            for (std::size_t i = 0; i < r.size(); ++i) {
                std::string line;
                for (std::size_t c = 0; c < r.columns().size(); ++c) {
                    auto v = db::get<std::optional<std::string>>(r, i, c);
                    line += (c ? "|" : "") + v.value_or("NULL");
                }
                out.push_back(line);
            }
            return out;
        }));
    }
    std::vector<std::string> invite_rows(const db::Store& s, const std::string& id) {
        return lines(s, "SELECT " + std::string(kInviteColumns) + " FROM tbl_workspace_invites WHERE id = $1", id);
    }
    // Finds links in which the user stands on either side. The fixed order lets the lists of two
    // stores be compared directly.
    std::vector<std::string> links(const db::Store& s, const std::string& user_id) {
        return lines(s,
                     "SELECT id, user_id, invite_user_id FROM tbl_user_mapping WHERE user_id = $1 OR "
                     "invite_user_id = $1 ORDER BY id",
                     user_id);
    }

    models::SendWorkspaceInviteDto invitation(std::string invitee) {
        models::SendWorkspaceInviteDto dto;
        dto.workspace_id = "ws_team";
        dto.workspace_name = "Team";
        dto.invitee_email = std::move(invitee);
        return dto;
    }

    // Declared first and therefore destroyed last, after the runtime and the state.
    test::EnvGuard env;
    std::optional<test::AsyncRunner> runtime_;
    std::optional<db::AppState> state_;
    SignedInUser ann_;
};

TEST_F(InviteMirror, ACodeInvitationAndItsRedemptionReachTheCloud) {
    KORVI_REQUIRE_POSTGRES(pg);
    db::PgPool cloud = run(db::connect_postgres(pg.create_database()));
    db::Store in_cloud(cloud);

    // Bob has no account yet, which is why this invitation carries a code. His account is seeded
    // only after it was sent.
    auto sent = with_cloud_arriving(cloud, ws::send_invite(*state_, caller(ann_), invitation("Bob@example.test")));
    ASSERT_TRUE(sent.invite_id && sent.invite_code);
    const std::string id = *sent.invite_id;
    EXPECT_EQ(invite_rows(in_cloud, id), invite_rows(local(), id));
    // Two missing rows would also compare equal, so the count proves that the row is there.
    EXPECT_EQ(invite_rows(in_cloud, id).size(), 1u);

    SignedInUser bob = run(test::seed_signed_in_user(*state_, "bob@example.test", "Bob"));
    models::ValidateInviteCodeDto redeem{"Team", "", "bob@example.test", *sent.invite_code};
    auto redeemed = with_cloud_arriving(cloud, ws::validate_invite_code(*state_, caller(bob), redeem));
    EXPECT_FALSE(redeemed.is_registered);  // answered by the local store

    EXPECT_EQ(invite_rows(in_cloud, id), invite_rows(local(), id));
    EXPECT_NE(invite_rows(in_cloud, id).at(0).find("|accepted|"), std::string::npos);
    EXPECT_EQ(links(in_cloud, bob.id), links(local(), bob.id));
    EXPECT_EQ(links(in_cloud, bob.id).size(), 2u);
    // The inviter as the local store has them, but never with a session token.
    EXPECT_EQ(lines(in_cloud, "SELECT email, password, COALESCE(token, 'no token') FROM tbl_user_master WHERE id = $1",
                    ann_.id),
              std::vector<std::string>{"ann@example.test||no token"});
    EXPECT_EQ(lines(in_cloud, "SELECT first_name, email FROM tbl_user_master WHERE id = $1", bob.id),
              std::vector<std::string>{"Invited Member|bob@example.test"});
}

TEST_F(InviteMirror, AMemberInvitationAndItsAcceptanceReachTheCloud) {
    KORVI_REQUIRE_POSTGRES(pg);
    db::PgPool cloud = run(db::connect_postgres(pg.create_database()));
    db::Store in_cloud(cloud);
    SignedInUser carol = run(test::seed_signed_in_user(*state_, "carol@example.test", "Carol"));
    // Dana's cloud account is another id than her local one; Ed is known to the cloud only.
    SignedInUser dana = run(test::seed_signed_in_user(*state_, "dana@example.test", "Dana"));
    // The capitals make the later match depend on comparing addresses without regard to case.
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
    auto dana_in_cloud = invite_rows(in_cloud, *to_dana.invite_id);
    ASSERT_EQ(dana_in_cloud.size(), 1u);
    // The cloud copy names Dana by her cloud id, so it is not compared whole with the local row,
    // which belongs to an account with another id.
    EXPECT_NE(dana_in_cloud[0].find("|usr_dana_cloud|"), std::string::npos) << dana_in_cloud[0];
    EXPECT_TRUE(lines(in_cloud, "SELECT id FROM tbl_user_master WHERE id = $1", dana.id).empty());

    auto to_ed = with_cloud_arriving(cloud, ws::send_invite(*state_, caller(ann_), invitation("ed@example.test")));
    EXPECT_TRUE(to_ed.is_registered);  // found in the cloud, and copied here
    EXPECT_EQ(lines(local(), "SELECT first_name FROM tbl_user_master WHERE id = $1", "usr_ed_cloud"),
              std::vector<std::string>{"Test"});
    // Ed has the same id in both stores after the copy, so here the whole rows must agree.
    EXPECT_EQ(invite_rows(in_cloud, *to_ed.invite_id), invite_rows(local(), *to_ed.invite_id));

    auto accepted = with_cloud_arriving(cloud, ws::accept_invite(*state_, caller(carol), id));
    EXPECT_EQ(accepted.status, "accepted");
    EXPECT_EQ(invite_rows(in_cloud, id), invite_rows(local(), id));
    // One link in the cloud: from the inviter, with the local row's id.
    auto local_links = links(local(), carol.id);
    ASSERT_EQ(local_links.size(), 2u);
    auto cloud_links = links(in_cloud, carol.id);
    // Locally Carol has two links, but the cloud receives one. It must equal a local line
    // including its id, and read Ann first and Carol second.
    ASSERT_EQ(cloud_links.size(), 1u);
    EXPECT_NE(std::find(local_links.begin(), local_links.end(), cloud_links[0]), local_links.end());
    EXPECT_NE(cloud_links[0].find("|" + ann_.id + "|" + carol.id), std::string::npos) << cloud_links[0];
}

}  // namespace
}  // namespace korvi::service
