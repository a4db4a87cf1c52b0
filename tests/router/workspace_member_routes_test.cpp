/*
 * Sends HTTP requests to the member and feature-flag routes and checks the reply as well as the
 * rows left in the database. Rows are seeded straight into the store the server reads, a route is
 * called, and the same store is queried again. Replies and stored rows are both flattened to text
 * joined by "|", so one string comparison covers a whole row. Every test starts from a signed-in
 * owner with one workspace, created through the API, and adds further users, members or
 * invitations as needed.
 */
#include "router/route_harness.hpp"

#include "service/otp.hpp"
#include "service/workspace_access.hpp"
#include "service/workspace_rows.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <map>
#include <regex>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace korvi::router {
namespace {

namespace rows = test::workspace_rows;
namespace access = service::workspace_access;
using test::error_body;
using test::HttpReply;
using test::SignedInUser;

// The user whose workspaces everyone may read.
constexpr const char* kSharedUser = "5a4e0c1d-2b3f-4a6e-9c8d-7f1e2d3c4b5a";

// The order must match the keys read in member_line, because tests compare a stored row with a
// reply as plain strings. The cast lets joined_at be read as text like the other columns.
constexpr std::string_view
    kMemberColumns = "id, workspace_id, user_id, name, email, role, status, CAST(joined_at AS TEXT), feature_overrides";

// Uses the service's own clock, rounded down to whole seconds, the unit of the invitation times in
// these tests. Member join times are in milliseconds.
std::int64_t now_seconds() {
    return std::chrono::floor<std::chrono::seconds>(service::otp_now()).time_since_epoch().count();
}

// "{P}" replaced by the prefix.
std::string with_prefix(std::string text, const std::string& prefix) {
    // The search restarts at the front after each replacement, so a prefix that itself contained
    // "{P}" would loop forever. The prefixes in use look like "c0_".
    for (auto at = text.find("{P}"); at != std::string::npos; at = text.find("{P}")) text.replace(at, 3, prefix);
    return text;
}

// A member object of a reply in the column order of kMemberColumns, joined by "|".
std::string member_line(const boost::json::object& o) {
    std::string line;
    // at() throws on a missing key, so a reply that lacks one of these fields fails the test
    // instead of giving a shorter line.
    for (const char* key : {"id", "workspace_id", "user_id", "name", "email", "role", "status"})
        line += std::string(o.at(key).as_string()) + "|";
    line += std::to_string(o.at("joined_at").to_number<std::int64_t>()) + "|";
    const auto& overrides = o.at("feature_overrides");
    // A JSON null becomes "NULL" while an empty string adds nothing, so a line ending in
    // "active|NULL" differs from one ending in "active|". Stored rows come back in the same form.
    return line + (overrides.is_null() ? std::string("NULL") : std::string(overrides.as_string()));
}

// Keeps the order of the reply, so comparing the result with a vector also checks how the route
// sorts.
std::vector<std::string> member_lines(const HttpReply& reply) {
    std::vector<std::string> out;
    // The parsed value needs a name: in a range-for over parse(...).as_array() the temporary would
    // be destroyed before the loop body runs.
    boost::json::value parsed = boost::json::parse(reply.body);
    for (const auto& v : parsed.as_array()) out.push_back(member_line(v.as_object()));
    return out;
}

// The member and flag routes over HTTP, on the store the server uses.
class MemberRoutes : public test::RouteTest {
protected:
    // GoogleTest constructs the fixture before it calls SetUp, so these variables are in place
    // when RouteTest::SetUp runs.
    MemberRoutes() {
        env.set("KORVI_PASSWORD_PEPPER", ":member_tst:")
            .set("KORVI_SHARED_USER_ID", kSharedUser)
            .unset("KORVI_PLACEHOLDER_DOMAIN");
    }
    void SetUp() override {
        RouteTest::SetUp();
        // A skip in the base SetUp returns from that function alone. Without this check the
        // seeding below would still run on a skipped fixture.
        if (IsSkipped()) return;
        ann_ = harness().seed_signed_in_user("ann@example.test", "Ann");
        ws_ = new_workspace(ann_, "Team");
    }

    std::string new_workspace(const SignedInUser& owner, const std::string& name) {
        // The name goes into the JSON unescaped, so it must not contain a double quote or a
        // backslash. "Bob's" is fine.
        auto created = post("/api/workspaces", R"({"name":")" + name + "\"}", owner.token);
        // EXPECT and not ASSERT, since a fatal assertion can be used only in a function returning
        // void.
        EXPECT_EQ(created.status, 200) << created.body;
        return test::id_of(created.body);
    }
    // Prefers the cloud pool and falls back to SQLite when there is none, so seeding and checking
    // happen on the database under test. Hence the tests need no branch per engine to reach their
    // rows.
    db::Store store() {
        auto cloud = run(db::get_cloud_pool(harness().state()));
        return cloud ? db::Store(*cloud) : db::Store(harness().state().sqlite_pool);
    }
    void add(rows::Member m) { run(rows::member_row(store(), std::move(m))); }
    void add(rows::Invite i) { run(rows::invite_row(store(), std::move(i))); }
    // Runs a query with a single parameter, $1, and returns one string per row with the columns
    // joined by "|".
    std::vector<std::string> lines(const std::string& sql, const std::string& param) {
        return run(rows::text_rows(store(), sql, param));
    }
    // The stored member row with this id, in the order of a reply's line.
    std::vector<std::string> stored_member(const std::string& id) {
        // The result is empty when no row has the id, which the tests use as proof of a deletion
        // or of a refused insert.
        return lines("SELECT " + std::string(kMemberColumns) + " FROM tbl_workspace_members WHERE id = $1", id);
    }
    std::string invite_field(const std::string& column, const std::string& id) {
        auto found = lines("SELECT " + column + " FROM tbl_workspace_invites WHERE id = $1", id);
        return found.empty() ? "<none>" : found[0];
    }

    // Serves the methods that have no helper of their own, here PUT and DELETE. An empty token
    // stands for a caller who is not signed in and gets 401.
    HttpReply send(std::string_view method, std::string_view path, std::string body, std::string_view token) {
        return harness().request(method, path, std::move(body), token, {{"content-type", "application/json"}});
    }
    HttpReply list(const std::string& ws, std::string_view token) {
        return get("/api/workspaces/" + ws + "/members", token);
    }
    // Neither path nor body names a workspace: the route has to find it from the id in the body,
    // which may belong to a member row or to an invitation.
    HttpReply update(const std::string& body, std::string_view token) {
        return send("PUT", "/api/workspaces/members", body, token);
    }
    HttpReply remove(const std::string& id, std::string_view token) {
        return send("DELETE", "/api/workspaces/members/" + id, {}, token);
    }
    // enabled is pasted in as raw JSON without quotes, so "true" becomes the boolean true and not
    // a string, which the route would reject with 422.
    HttpReply set_flag(const std::string& ws, const std::string& key, std::string_view enabled,
                       std::string_view token) {
        return post("/api/workspaces/feature-flags",
                    R"({"workspace_id":")" + ws + R"(","feature_key":")" + key + R"(","is_enabled":)" +
                        std::string(enabled) + "}",
                    token);
    }

    // Owns ws_, so requests with her token pass the manager check there. Tests about refusals sign
    // in other users.
    SignedInUser ann_;
    std::string ws_;
};

TEST_P(MemberRoutes, ListsMembersAndOpenInvitationsOnOneTimeAxis) {
    // An expiry in the future keeps the pending, declined and expired invitations below out of
    // reach of the cleanup that the local list runs first.
    const std::int64_t later = now_seconds() + 3600;
    // The invitation i_eve is expected under the name "Test" and not "eve", so a known user's
    // first name wins over the part of the address before the @.
    run(rows::user(store(), "usr_eve", "EVE@example.test"));  // first name "Test"
    std::string other = new_workspace(ann_, "Other");
    // The owner is not listed as a member, and an empty list is "[]".
    EXPECT_EQ(list(ws_, ann_.token).body, "[]");

    // Member times are milliseconds and invitation times seconds, so the route must multiply the
    // latter by 1000 before sorting. Eve's 1'700'000'000 becomes 1700000000000 and lands between
    // Dan's 1699999999000 and Cara's 1700000000500. Unscaled, every invitation would sort ahead of
    // both members.
    add(rows::Member{"m_cara", ws_, "usr_cara", "Cara", "Cara@Example.test", "Admin", "active", 1'700'000'000'500,
                     R"({"x":1})"});
    add(rows::Member{"m_dan", ws_, "usr_dan", "Dan", "dan@example.test", "Editor", "blocked", 1'699'999'999'000,
                     std::nullopt});
    // The member's address in another letter case: only the member row is listed.
    add(rows::Invite{"i_cara", ws_, "cara@EXAMPLE.TEST", std::nullopt, "Editor", "pending", 1'600'000'000, later});
    // These four fix how an invitation's status is shown: accepted becomes active, declined and
    // expired become invited, and blocked stays. Without a user id the invitation's own id is
    // shown as user_id. The name falls back to the text before the @, or to the whole address when
    // there is no @, as for "noatsign".
    add(rows::Invite{"i_eve", ws_, "eve@example.test", "usr_eve", "Editor", "accepted", 1'700'000'000, later});
    add(rows::Invite{"i_frank", ws_, "frank@example.test", std::nullopt, "Editor", "declined", 1'699'999'998, later});
    add(rows::Invite{"i_gil", ws_, "gil@example.test", std::nullopt, "Viewer", "blocked", 1'700'000'001, later});
    add(rows::Invite{"i_noat", ws_, "noatsign", std::nullopt, "Editor", "expired", 1'700'000'002, later});
    // Belongs to the other workspace and must not show up in the list of ws_.
    add(rows::Invite{"i_zed", other, "zed@example.test", std::nullopt, "Editor", "pending", 1'700'000'000, later});

    auto reply = list(ws_, ann_.token);
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::vector<std::string> expected = {
        "i_frank|" + ws_ + "|i_frank|frank|frank@example.test|Editor|invited|1699999998000|NULL",
        "m_dan|" + ws_ + "|usr_dan|Dan|dan@example.test|Editor|blocked|1699999999000|NULL",
        "i_eve|" + ws_ + "|usr_eve|Test|eve@example.test|Editor|active|1700000000000|NULL",
        "m_cara|" + ws_ + "|usr_cara|Cara|Cara@Example.test|Admin|active|1700000000500|{\"x\":1}",
        "i_gil|" + ws_ + "|i_gil|gil|gil@example.test|Viewer|blocked|1700000001000|NULL",
        "i_noat|" + ws_ + "|i_noat|noatsign|noatsign|Editor|invited|1700000002000|NULL",
    };
    EXPECT_EQ(member_lines(reply), expected);
}

// The local list first drops the workspace's open invitations that expired
// more than a day ago; nothing else, and never on the cloud database.
TEST_P(MemberRoutes, TheLocalListDropsInvitationsExpiredMoreThanADayAgo) {
    std::string other = new_workspace(ann_, "Other");
    struct Case {
        const char* id;
        const char* status;
        // Seconds between the expiry and now.
        std::int64_t expired_ago;
        bool in_other;
        bool kept_locally;
    };
    // A day is 86'400 seconds and the limit is strict: at 86'401 a pending or declined invitation
    // goes, at exactly 86'400 it stays. Accepted and blocked ones stay even after ten days
    // (864'000), and so does a pending one of a workspace that was not listed.
    const Case cases[] = {
        {"p_day_and_second", "pending", 86'401, false, false}, {"p_declined", "declined", 86'401, false, false},
        {"p_expired", "expired", 200'000, false, false},       {"p_exactly_a_day", "pending", 86'400, false, true},
        {"p_accepted", "accepted", 864'000, false, true},      {"p_blocked", "blocked", 864'000, false, true},
        {"p_other_workspace", "pending", 864'000, true, true},
    };
    // The boundary case needs the rows and the request in one second.
    auto into_second = std::chrono::floor<std::chrono::milliseconds>(service::otp_now()).time_since_epoch() %
                       std::chrono::seconds(1);
    // More than 300 ms into a second, wait until about 10 ms into the next: at 400 ms the sleep is
    // 610 ms. That leaves at least some 700 ms for the inserts and the request.
    if (into_second > std::chrono::milliseconds(300))
        std::this_thread::sleep_for(std::chrono::milliseconds(1010) - into_second);
    const std::int64_t now = now_seconds();
    // The creation time, 900'000 seconds back, lies before the earliest expiry, 864'000 seconds
    // back, so no invitation expires before it was made.
    for (const Case& c : cases)
        add(rows::Invite{c.id, c.in_other ? other : ws_, std::string(c.id) + "@example.test", std::nullopt, "Editor",
                         c.status, now - 900'000, now - c.expired_ago});
    ASSERT_EQ(list(ws_, ann_.token).status, 200);
    // Had the clock moved on, the row aged 86'400 seconds could have counted as 86'401 and been
    // dropped, so the test stops here with a clear message.
    ASSERT_EQ(now_seconds(), now) << "the second passed; the boundary case would be wrong";

    for (const Case& c : cases) {
        bool kept = invite_field("status", c.id) != "<none>";
        // On the cloud database every row must survive; locally the table decides.
        EXPECT_EQ(kept, cloud() || c.kept_locally) << c.id;
    }
}

TEST_P(MemberRoutes, UpdatesAMemberRowOrPromotesAListedInvitation) {
    std::string other = new_workspace(ann_, "Other");
    struct Case {
        const char* target;
        const char* fields;
        const char* row;  // id|user_id|name|email|role|status|feature_overrides
        // Member: the statuses of its invitation by id, by address, and in
        // another workspace. Promotion: the invitation's status|role.
        const char* invites;
    };
    // In the "m" cases a null or absent field keeps the stored value, while an empty string
    // overwrites it. The member's status carries over to its invitations: active gives accepted,
    // blocked gives blocked, and "Active" or "invited" gives pending, so the comparison is
    // case-sensitive. In the "lee" and "noat" cases a member row is made from the invitation:
    // missing values come from it, feature_overrides is ignored, and the resulting status and role
    // are written back unmapped.
    const Case cases[] = {
        {"m", "", "{P}m|usr_kim|Kim|{P}kim@example.test|Editor|active|{\"o\":1}", "accepted|accepted|declined"},
        {"m", R"(,"name":null,"feature_overrides":null)",
         "{P}m|usr_kim|Kim|{P}kim@example.test|Editor|active|{\"o\":1}", "accepted|accepted|declined"},
        {"m", R"(,"status":"blocked")", "{P}m|usr_kim|Kim|{P}kim@example.test|Editor|blocked|{\"o\":1}",
         "blocked|blocked|declined"},
        {"m", R"(,"status":"Active")", "{P}m|usr_kim|Kim|{P}kim@example.test|Editor|Active|{\"o\":1}",
         "pending|pending|declined"},
        {"m", R"(,"status":"invited","role":"Viewer")", "{P}m|usr_kim|Kim|{P}kim@example.test|Viewer|invited|{\"o\":1}",
         "pending|pending|declined"},
        {"m", R"(,"name":"","role":"Admin","feature_overrides":"")", "{P}m|usr_kim||{P}kim@example.test|Admin|active|",
         "accepted|accepted|declined"},
        {"lee", R"(,"status":"active","feature_overrides":"ignored")",
         "{P}lee|{P}lee|{P}lee|{P}lee@example.test|Viewer|active|NULL", "active|Viewer"},
        {"noat", R"(,"name":"Nia","role":"Admin")", "{P}noat|usr_nia|Nia|{P}noatsign|Admin|pending|NULL",
         "pending|Admin"},
        {"noat", "", "{P}noat|usr_nia|{P}noatsign|{P}noatsign|Editor|pending|NULL", "pending|Editor"},
    };
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        const Case& c = cases[n];
        // Each case gets ids and addresses of its own, such as "c0_m", because the rows of earlier
        // cases stay in the same workspace. The upper-case twin builds an address that differs in
        // letter case alone.
        const std::string p = "c" + std::to_string(n) + "_";
        const std::string upper = "C" + std::to_string(n) + "_";
        add(rows::Member{p + "m", ws_, "usr_kim", "Kim", p + "kim@example.test", "Editor", "active", 5, R"({"o":1})"});
        // Shares the member's id but not its address, so a changed status here proves the match by
        // id. The next row proves the match by address, and the one after it that another
        // workspace is left alone.
        add(rows::Invite{p + "m", ws_, "someone@example.test", std::nullopt, "Editor", "pending", 1, 2});
        add(rows::Invite{p + "by_address", ws_, upper + "KIM@EXAMPLE.TEST", std::nullopt, "Editor", "declined", 1, 2});
        add(rows::Invite{p + "elsewhere", other, p + "kim@example.test", std::nullopt, "Editor", "declined", 1, 2});
        // The expiry, second 2 of the epoch, is long past, yet the promotion is expected to work.
        // Don't request the member list inside this loop: on the local database it would drop such
        // pending and declined rows.
        add(rows::Invite{p + "lee", ws_, p + "lee@example.test", std::nullopt, "Viewer", "pending", 1, 2});
        add(rows::Invite{p + "noat", ws_, p + "noatsign", "usr_nia", "Editor", "pending", 1, 2});

        const std::string id = p + c.target;
        auto reply = update(R"({"id":")" + id + "\"" + c.fields + "}", ann_.token);
        ASSERT_EQ(reply.status, 200) << n << ": " << reply.body;
        auto stored = stored_member(id);
        ASSERT_EQ(stored.size(), 1u) << n;
        // The reply must equal the stored row in full, join time included. The query below then
        // checks the fields that the table can state in advance.
        EXPECT_EQ(member_line(boost::json::parse(reply.body).as_object()), stored[0]) << n;
        EXPECT_EQ(lines("SELECT id, user_id, name, email, role, status, feature_overrides FROM tbl_workspace_members "
                        "WHERE id = $1",
                        id),
                  std::vector<std::string>{with_prefix(c.row, p)})
            << n;
        // A member case reads the statuses of three invitations, a promotion the status and role
        // of its single source.
        std::string invites = std::string(c.target) == "m"
                                  ? invite_field("status", p + "m") + "|" + invite_field("status", p + "by_address") +
                                        "|" + invite_field("status", p + "elsewhere")
                                  : invite_field("status", id) + "|" + invite_field("role", id);
        EXPECT_EQ(invites, c.invites) << n;
    }

    auto unknown = update(R"({"id":"nobody","name":"X"})", ann_.token);
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, error_body("NotFoundError", "Member not found."));
}

TEST_P(MemberRoutes, AddingAnExistingIdKeepsItsWorkspaceUserEmailAndJoinTime) {
    std::string other = new_workspace(ann_, "Other");
    // Role and status are left out and come back as Editor and active. The server picks the join
    // time, so it is read from this reply for the comparisons below.
    auto first = post("/api/workspaces/members",
                      R"({"id":"mx","workspace_id":")" + ws_ +
                          R"(","user_id":"usr_max","name":"Max","email":"max@x.test","feature_overrides":"{}"})",
                      ann_.token);
    ASSERT_EQ(first.status, 200) << first.body;
    std::string joined = std::to_string(boost::json::parse(first.body).at("joined_at").to_number<std::int64_t>());
    EXPECT_EQ(member_line(boost::json::parse(first.body).as_object()),
              "mx|" + ws_ + "|usr_max|Max|max@x.test|Editor|active|" + joined + "|{}");

    // Ann owns both workspaces, so the request is permitted, but the row does not move. Name, role
    // and status are replaced, and the absent feature_overrides turns "{}" into NULL, whereas the
    // PUT route keeps the stored value when the field is absent.
    auto again = post("/api/workspaces/members",
                      R"({"id":"mx","workspace_id":")" + other +
                          R"(","user_id":"usr_other","name":"Maxi","email":"other@x.test","role":"Viewer",)"
                          R"("status":"blocked"})",
                      ann_.token);
    ASSERT_EQ(again.status, 200) << again.body;
    std::string kept = "mx|" + ws_ + "|usr_max|Maxi|max@x.test|Viewer|blocked|" + joined + "|NULL";
    EXPECT_EQ(member_line(boost::json::parse(again.body).as_object()), kept);
    EXPECT_EQ(stored_member("mx"), std::vector<std::string>{kept});

    // Without id, user, role and status.
    auto fresh = post("/api/workspaces/members",
                      R"({"workspace_id":")" + ws_ + R"(","name":"New","email":"new@x.test"})", ann_.token);
    ASSERT_EQ(fresh.status, 200) << fresh.body;
    auto o = boost::json::parse(fresh.body).as_object();
    // The form of a random UUID: the third group starts with version digit 4, the fourth with 8,
    // 9, a or b.
    const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
    EXPECT_TRUE(std::regex_match(std::string(o.at("id").as_string()), std::regex(uuid))) << fresh.body;
    EXPECT_TRUE(std::regex_match(std::string(o.at("user_id").as_string()), std::regex("usr_" + uuid)));
    EXPECT_EQ(o.at("role").as_string(), "Editor");
    EXPECT_EQ(o.at("status").as_string(), "active");

    // Bob's member row cannot be reached through Ann's workspace.
    SignedInUser bob = harness().seed_signed_in_user("bob@example.test", "Bob");
    std::string bobs = new_workspace(bob, "Bob's");
    add(rows::Member{"mb", bobs, "usr_b", "B", "b@x.test", "Editor", "active", 7, std::nullopt});
    // Ann may manage ws_, but the id belongs to a row in Bob's workspace. The route answers as if
    // ws_ did not exist and leaves Bob's row as it was.
    auto taken = post("/api/workspaces/members",
                      R"({"id":"mb","workspace_id":")" + ws_ + R"(","name":"Mine","email":"mine@x.test"})", ann_.token);
    EXPECT_EQ(taken.status, 404);
    EXPECT_EQ(taken.body, error_body("NotFoundError", "Workspace not found with id or name: " + ws_));
    EXPECT_EQ(stored_member("mb"), std::vector<std::string>{"mb|" + bobs + "|usr_b|B|b@x.test|Editor|active|7|NULL"});
}

// Who reaches which route: each caller acts on a workspace (and a member row
// in it) of their own case.
TEST_P(MemberRoutes, ListsNeedAMemberAndChangesAManager) {
    // The fixture's constructor made this id the shared user, so ws_sh is a shared workspace in
    // which Sam has neither a member row nor an invitation.
    run(rows::user(store(), kSharedUser, "shared@x.test"));
    run(rows::workspace(store(), "ws_sh", kSharedUser, "Shared"));
    SignedInUser ada = harness().seed_signed_in_user("ada@example.test", "Ada");
    SignedInUser eli = harness().seed_signed_in_user("eli@example.test", "Eli");
    SignedInUser bea = harness().seed_signed_in_user("bea@example.test", "Bea");
    SignedInUser ian = harness().seed_signed_in_user("ian@example.test", "Ian");
    SignedInUser sam = harness().seed_signed_in_user("sam@example.test", "Sam");
    SignedInUser stu = harness().seed_signed_in_user("stu@example.test", "Stu");
    add(rows::Member{"row_ada", ws_, ada.id, "Ada", ada.email, "Admin", "active", 1, std::nullopt});
    add(rows::Member{"row_eli", ws_, eli.id, "Eli", eli.email, "Editor", "active", 1, std::nullopt});
    // Bea is an Admin but blocked, and the block outweighs the role: she is treated like a
    // stranger.
    add(rows::Member{"row_bea", ws_, bea.id, "Bea", bea.email, "Admin", "blocked", 1, std::nullopt});
    // Ian has no member row. The accepted invitation alone lets him read the lists, but not change
    // anything.
    add(rows::Invite{"inv_ian", ws_, ian.email, ian.id, "Editor", "accepted", 1, now_seconds() + 3600});

    // forbidden admits that the workspace exists and answers 403. hidden answers the way the
    // routes do for something that is not there.
    enum class Writes { allowed, forbidden, hidden, unauthorized };
    struct Case {
        const char* who;
        std::string token;
        std::string workspace;
        bool lists;
        Writes writes;
    };
    // In the shared case the two differ: both lists answer 404, yet a change gets 403 and not 404.
    const Case cases[] = {
        {"owner", ann_.token, ws_, true, Writes::allowed},    {"admin", ada.token, ws_, true, Writes::allowed},
        {"editor", eli.token, ws_, true, Writes::forbidden},  {"blocked", bea.token, ws_, false, Writes::hidden},
        {"invitee", ian.token, ws_, true, Writes::forbidden}, {"shared", sam.token, "ws_sh", false, Writes::forbidden},
        {"stranger", stu.token, ws_, false, Writes::hidden},  {"no token", "", ws_, false, Writes::unauthorized},
    };
    const std::string forbidden = error_body("Forbidden", access::kCannotManage);
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        const Case& c = cases[n];
        // The same string serves as member id, flag key and local part of the new member's
        // address, so whatever a refused request left behind can be looked up by it.
        const std::string victim = "victim_" + std::to_string(n);
        add(rows::Member{victim, c.workspace, "usr_victim", "V", victim + "@x.test", "Editor", "active", 2,
                         std::nullopt});
        const std::string no_workspace = error_body("NotFoundError",
                                                    "Workspace not found with id or name: " + c.workspace);
        SCOPED_TRACE(c.who);

        // The member list and the flag list must follow the same access rule.
        for (const HttpReply& r :
             {list(c.workspace, c.token), get("/api/workspaces/" + c.workspace + "/feature-flags", c.token)}) {
            if (c.writes == Writes::unauthorized) {
                EXPECT_EQ(r.status, 401);
            } else if (c.lists) {
                EXPECT_EQ(r.status, 200) << r.body;
            } else {
                EXPECT_EQ(r.status, 404);
                EXPECT_EQ(r.body, no_workspace);
            }
        }

        auto added = post(
            "/api/workspaces/members",
            R"({"workspace_id":")" + c.workspace + R"(","name":"N","email":")" + victim + R"(@new.test"})", c.token);
        // The removal has to come last: an allowed caller deletes the victim, and an update after
        // that would find no row.
        auto changed = update(R"({"id":")" + victim + R"(","role":"Viewer"})", c.token);
        auto flagged = set_flag(c.workspace, victim, "true", c.token);
        auto removed = remove(victim, c.token);
        switch (c.writes) {
            case Writes::allowed:
                EXPECT_EQ(added.status, 200) << added.body;
                EXPECT_EQ(changed.status, 200) << changed.body;
                EXPECT_EQ(flagged.body, "true");
                EXPECT_EQ(removed.body, "true");
                EXPECT_TRUE(stored_member(victim).empty());
                // Goes on to the next caller, skipping the checks after the switch, which expect
                // the victim to be unchanged. The other cases break out of the switch to reach
                // them.
                continue;
            case Writes::forbidden:
                for (const HttpReply* r : {&added, &changed, &flagged, &removed}) {
                    EXPECT_EQ(r->status, 403);
                    EXPECT_EQ(r->body, forbidden);
                }
                break;
            case Writes::hidden:
                EXPECT_EQ(added.status, 404);
                EXPECT_EQ(added.body, no_workspace);
                EXPECT_EQ(changed.status, 404);
                EXPECT_EQ(changed.body, error_body("NotFoundError", "Member not found."));
                EXPECT_EQ(flagged.status, 404);
                EXPECT_EQ(flagged.body, no_workspace);
                // Deleting reports a row out of reach as 200 with "false", the same body as for an
                // id that is already gone.
                EXPECT_EQ(removed.status, 200);
                EXPECT_EQ(removed.body, "false");
                break;
            case Writes::unauthorized:
                for (const HttpReply* r : {&added, &changed, &flagged, &removed}) EXPECT_EQ(r->status, 401);
                break;
        }
        // A refused change changed nothing.
        EXPECT_EQ(stored_member(victim), std::vector<std::string>{victim + "|" + c.workspace + "|usr_victim|V|" +
                                                                  victim + "@x.test|Editor|active|2|NULL"});
        EXPECT_TRUE(lines("SELECT id FROM tbl_workspace_members WHERE email = $1", victim + "@new.test").empty());
        EXPECT_TRUE(lines("SELECT id FROM tbl_workspace_feature_flags WHERE feature_key = $1", victim).empty());
    }
}

TEST_P(MemberRoutes, AMemberMayLeaveButABlockedOneCannot) {
    SignedInUser eli = harness().seed_signed_in_user("eli@example.test", "Eli");
    SignedInUser bea = harness().seed_signed_in_user("bea@example.test", "Bea");
    add(rows::Member{"row_eli", ws_, eli.id, "Eli", eli.email, "Editor", "active", 1, std::nullopt});
    // The row carries another user id, and its address matches Bea's except for letter case. She
    // still must not remove it, since it is blocked.
    add(rows::Member{"row_bea", ws_, "usr_elsewhere", "Bea", "BEA@example.test", "Admin", "blocked", 1, std::nullopt});

    // An Editor gets 403 when deleting someone else's row, but may delete their own.
    EXPECT_EQ(remove("row_eli", eli.token).body, "true");
    EXPECT_TRUE(stored_member("row_eli").empty());
    EXPECT_EQ(remove("row_bea", bea.token).body, "false");
    EXPECT_EQ(stored_member("row_bea").size(), 1u);
}

TEST_P(MemberRoutes, RemovesAMemberRowAndAListedInvitation) {
    add(rows::Member{"gone", ws_, "usr_g", "G", "g@x.test", "Editor", "active", 1, std::nullopt});
    add(rows::Invite{"gone", ws_, "g@x.test", std::nullopt, "Editor", "accepted", 1, 2});  // its promotion's source
    add(rows::Invite{"listed", ws_, "l@x.test", std::nullopt, "Editor", "pending", 1, now_seconds() + 3600});

    // One request has to delete both the member row and the invitation with the same id.
    EXPECT_EQ(remove("gone", ann_.token).body, "true");
    EXPECT_TRUE(stored_member("gone").empty());
    EXPECT_EQ(invite_field("id", "gone"), "<none>");
    EXPECT_EQ(remove("listed", ann_.token).body, "true");
    EXPECT_EQ(invite_field("id", "listed"), "<none>");
    EXPECT_EQ(list(ws_, ann_.token).body, "[]");
    // Removing the same id again is no error: the body just turns to "false".
    EXPECT_EQ(remove("listed", ann_.token).body, "false");
}

TEST_P(MemberRoutes, FeatureFlagsAreOneRowPerWorkspaceAndKey) {
    // The "true" in the body says that the flag was stored, not that it is on: switching "dark"
    // off also answers "true".
    ASSERT_EQ(set_flag(ws_, "dark", "true", ann_.token).body, "true");
    ASSERT_EQ(set_flag(ws_, "dark", "false", ann_.token).body, "true");
    ASSERT_EQ(set_flag(ws_, "beta", "true", ann_.token).body, "true");
    // The row id is the workspace id, "_" and the key. Two rows after three calls show that the
    // second "dark" call updated its row instead of adding one.
    EXPECT_EQ(lines("SELECT id, CAST(is_enabled AS TEXT) FROM tbl_workspace_feature_flags WHERE workspace_id = $1 "
                    "ORDER BY feature_key",
                    ws_),
              (std::vector<std::string>{ws_ + "_beta|1", ws_ + "_dark|0"}));
    auto listed = get("/api/workspaces/" + ws_ + "/feature-flags", ann_.token);
    ASSERT_EQ(listed.status, 200) << listed.body;
    // A map leaves the order of the reply open. It would also merge duplicates, but the query
    // above has already ruled them out.
    std::map<std::string, bool> flags;
    boost::json::value parsed = boost::json::parse(listed.body);
    for (const auto& v : parsed.as_array())
        flags[std::string(v.at("feature_key").as_string())] = v.at("is_enabled").as_bool();
    EXPECT_EQ(flags, (std::map<std::string, bool>{{"beta", true}, {"dark", false}}));

    // Two pairs joined into one id: the second is refused, the first stays.
    run(rows::workspace(store(), "cx_dev", ann_.id, "Dev"));
    run(rows::workspace(store(), "cx", ann_.id, "X"));
    // "cx_dev" with "x" and "cx" with "dev_x" both give the id "cx_dev_x".
    ASSERT_EQ(set_flag("cx_dev", "x", "true", ann_.token).body, "true");
    auto clash = set_flag("cx", "dev_x", "false", ann_.token);
    EXPECT_EQ(clash.status, 500);
    EXPECT_EQ(lines("SELECT workspace_id, feature_key, CAST(is_enabled AS TEXT) FROM tbl_workspace_feature_flags "
                    "WHERE id = $1",
                    "cx_dev_x"),
              std::vector<std::string>{"cx_dev|x|1"});

    // is_enabled is required and must be a JSON boolean; the string "yes" is refused like a
    // missing field.
    for (const char* body : {R"({"workspace_id":"cx","feature_key":"k"})",
                             R"({"workspace_id":"cx","feature_key":"k","is_enabled":"yes"})"})
        EXPECT_EQ(post("/api/workspaces/feature-flags", body, ann_.token).status, 422) << body;
    // Neither the clash nor the two rejected bodies left a flag under "cx".
    EXPECT_EQ(get("/api/workspaces/cx/feature-flags", ann_.token).body, "[]");
}

// Runs every test above once per entry of kEngines; without it the TEST_P bodies would never be
// executed.
INSTANTIATE_TEST_SUITE_P(Engines, MemberRoutes, test::kEngines, test::engine_name);

}  // namespace
}  // namespace korvi::router
