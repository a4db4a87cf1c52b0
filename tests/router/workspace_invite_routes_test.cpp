/*
 * Runs the workspace invitation routes over HTTP on each engine and checks the exact replies, the
 * stored rows, the mails, the announced events and the log text. The fixture signs in an owner and
 * creates one workspace; its helpers post the JSON, pull ids and codes out of the replies, and
 * query the tables directly. Mail goes to a fake relay and may come after the reply, so tests wait
 * for it by number and TearDown() waits for those already asked for. Where the cloud and the local
 * engine differ, the expected value is chosen by cloud().
 */
#include "router/route_harness.hpp"

#include "service/otp.hpp"
#include "service/workspace_access.hpp"
#include "service/workspace_rows.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <thread>
#include <variant>

namespace korvi::router {
namespace {

namespace rows = test::workspace_rows;
namespace access = service::workspace_access;
using test::capture;
using test::error_body;
using test::HttpReply;
using test::SignedInUser;

// ---- The mails as they must reach the invitee, {INVITER}, {WORKSPACE},
// {ROLE} and {CODE} standing for the values (already escaped).

constexpr std::string_view kOuterStyle =
    "font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, sans-serif; max-width: 520px; margin: 0 "
    "auto; padding: 24px; border: 1px solid #e2e8f0; border-radius: 12px; background: #ffffff;";

// The first mail as the cloud engine sends it. The literals join into one string without line
// breaks, and the tests compare the body whole, so a changed blank or attribute here fails them.
constexpr std::string_view kCloudInvitation =
    R"(<div style="{OUTER}"><div style="margin-bottom: 20px;"><h2 style="color: #0E7C7B; margin: 0;">Korvi Workspace Invitation</h2></div>)"
    R"(<p style="color: #334155; font-size: 14px;"><strong>{INVITER}</strong> has invited you to collaborate on workspace <strong>{WORKSPACE}</strong> in Korvi.</p>)"
    R"(<p style="color: #334155;">Share this 10-minute invite code or enter it in your Korvi application to activate workspace access:</p>)"
    R"(<div style="background: #f8fafc; border: 2px dashed #0E7C7B; border-radius: 10px; padding: 18px; text-align: center; margin: 24px 0;">)"
    R"(<div style="font-size: 11px; text-transform: uppercase; color: #64748b;">10-Minute Invite Code</div>)"
    R"(<div style="font-size: 30px; font-weight: 800; font-family: monospace; letter-spacing: 6px; color: #0f172a;">{CODE}</div></div>)"
    "<p style=\"color: #e11d48; font-size: 12px;\">\u23F1\uFE0F Validity: 10 minutes.</p></div>";

// The same mail from the local engine, with other spacing, a longer note and {INVITER} a second
// time near the end. It is a text of its own because both mails are compared byte for byte.
constexpr std::string_view kLocalInvitation =
    R"(<div style="{OUTER}"><div style="margin-bottom: 20px;"><h2 style="margin: 0; color: #0E7C7B; font-size: 20px;">Korvi Workspace Invitation</h2></div>)"
    R"(<p style="color: #334155; font-size: 14px; line-height: 1.5;"><strong>{INVITER}</strong> has invited you to collaborate on workspace <strong>{WORKSPACE}</strong> in Korvi.</p>)"
    R"(<p style="color: #334155; font-size: 13px;">Share this 10-minute invite code with the inviter or enter it in your Korvi application to activate workspace access:</p>)"
    R"(<div style="background: #f8fafc; border: 2px dashed #0E7C7B; border-radius: 10px; padding: 18px; text-align: center; margin: 24px 0;">)"
    R"(<div style="font-size: 11px; text-transform: uppercase; letter-spacing: 1px; color: #64748b; margin-bottom: 6px;">10-Minute Invite Code</div>)"
    R"(<div style="font-size: 30px; font-weight: 800; font-family: monospace; letter-spacing: 6px; color: #0f172a;">{CODE}</div></div>)"
    R"(<div style="background: #fff1f2; border: 1px solid #fecdd3; border-radius: 8px; padding: 12px; margin-bottom: 20px;">)"
    "<p style=\"margin: 0; color: #e11d48; font-size: 12px; font-weight: 500;\">\u23F1\uFE0F <strong>Validity:</strong> "
    R"(This code expires in <strong>10 minutes</strong>. Share it with {INVITER} to grant workspace access.</p></div>)"
    R"(<hr style="border: none; border-top: 1px solid #e2e8f0; margin: 20px 0;" />)"
    R"(<p style="font-size: 11px; color: #94a3b8; margin: 0;">Korvi Desktop & Cloud API Collaboration</p></div>)";

// The card shared by the local engine's resend mail and the mail after an edit; resent_mail() and
// updated_mail() supply the heading and the lead.
constexpr std::string_view kCard =
    R"(<div style="{OUTER}"><div style="margin-bottom: 20px;"><h2 style="margin: 0; color: #0E7C7B; font-size: 20px;">{HEADING}</h2></div>)"
    R"(<p style="color: #334155; font-size: 14px; line-height: 1.5;">{LEAD}</p>)"
    R"(<div style="background: #f8fafc; border: 2px dashed #0E7C7B; border-radius: 10px; padding: 18px; text-align: center; margin: 24px 0;">)"
    R"(<div style="font-size: 11px; text-transform: uppercase; letter-spacing: 1px; color: #64748b; margin-bottom: 6px;">New 10-Minute Invite Code</div>)"
    R"(<div style="font-size: 30px; font-weight: 800; font-family: monospace; letter-spacing: 6px; color: #0f172a;">{CODE}</div></div>)"
    "<p style=\"margin: 0; color: #e11d48; font-size: 12px; font-weight: 500;\">\u23F1\uFE0F This code expires in 10 minutes.</p></div>";

// Replaces each {NAME} wherever it occurs. The names are taken in the map's order, CODE before
// INVITER before WORKSPACE, so a value that contained a later mark would have it filled in too.
std::string fill(std::string_view text, const std::map<std::string, std::string>& values) {
    std::string out(text);
    for (const auto& [name, value] : values) {
        std::string mark = "{" + name + "}";
        // The search goes on behind the inserted value, so a value that contains its own mark does
        // not loop for ever.
        for (auto at = out.find(mark); at != std::string::npos; at = out.find(mark, at + value.size()))
            out.replace(at, mark.size(), value);
    }
    return out;
}

// Expects the inviter and the workspace as they look in HTML, already escaped; nothing is escaped
// here.
std::string invitation_mail(bool cloud, const std::string& inviter, const std::string& workspace,
                            const std::string& code) {
    return fill(cloud ? kCloudInvitation : kLocalInvitation,
                {{"OUTER", std::string(kOuterStyle)}, {"INVITER", inviter}, {"WORKSPACE", workspace}, {"CODE", code}});
}
// The cloud's resend mail is two bare elements, while the local engine fills the card.
std::string resent_mail(bool cloud, const std::string& workspace, const std::string& code) {
    if (cloud) return "<h3>New 10-Minute Invite Code: " + code + "</h3><p>Expires in 10 minutes.</p>";
    return fill(kCard, {{"OUTER", std::string(kOuterStyle)},
                        {"HEADING", "Korvi Workspace Invitation Code (Resent)"},
                        {"LEAD", "Here is your updated invitation code to join workspace <strong>" + workspace +
                                     "</strong>:"},
                        {"CODE", code}});
}
// Takes no engine flag: the mail after an edit is the same on both. The role comes in escaped,
// like the workspace.
std::string updated_mail(const std::string& workspace, const std::string& role, const std::string& code) {
    return fill(kCard, {{"OUTER", std::string(kOuterStyle)},
                        {"HEADING", "Korvi Workspace Invitation (Updated)"},
                        {"LEAD", "Your invitation to join workspace <strong>" + workspace +
                                     "</strong> has been updated with role <strong>" + role + "</strong>:"},
                        {"CODE", code}});
}

// A macro and not a constant, so that it joins with the neighbouring string literals into one SQL
// text. The twelve values of the insert in RefusalsChangeNothing follow this order.
#define KORVI_TEST_INVITE_COLUMNS                                                                              \
    "id, workspace_id, workspace_name, inviter_user_id, inviter_email, invitee_email, invitee_user_id, role, " \
    "invite_code, status, created_at, expires_at"

// The 403 text when a request names another user than the token's, be it as the inviter, as the
// invitee or in the filter of a list.
constexpr std::string_view kActingUser = "You can only act on behalf of the signed-in user.";
// The workspace's name as the client sends it, and escaped in a mail.
constexpr std::string_view kName = "R&D <b>";
// & becomes &amp;, < becomes &lt; and > becomes &gt;. A mail's subject is not HTML and carries
// kName as it is.
constexpr std::string_view kNameInMail = "R&amp;D &lt;b&gt;";

// The invitation routes over HTTP, with mail delivered to the fake relay.
class InviteRoutes : public test::RouteTest {
protected:
    // Runs before SetUp(), so the settings are in place when the first request is made. The two
    // names unset here could otherwise come in from the environment the tests are started in.
    InviteRoutes() {
        for (const auto& [name, value] : kSettings) env.set(name, value);
        env.unset("KORVI_SHARED_USER_ID").unset("KORVI_PLACEHOLDER_DOMAIN");
    }
    // Has mail sent by SMTP to this machine; tests that need no mail switch EMAIL_PROVIDER to
    // console.
    static constexpr std::pair<const char*, const char*> kSettings[] = {
        {"KORVI_PASSWORD_PEPPER", ":routes_tst:"}, {"EMAIL_PROVIDER", "smtp"},
        {"SMTP_HOST", "localhost"},                {"SMTP_PORT", "465"},
        {"SMTP_SECURE", "true"},                   {"SMTP_USERNAME", "mailer@korvi.test"},
        {"SMTP_PASSWORD", "relay-pass-42"},
    };

    // Leaves ann_ as the owner of a new workspace ws_, whose name needs escaping in HTML.
    void SetUp() override {
        RouteTest::SetUp();
        // A skip in the base class returns from its own SetUp() alone, so it has to be checked
        // here before the harness is used.
        if (IsSkipped()) return;
        ann_ = harness().seed_signed_in_user("ann@example.test", "Ann");
        auto created = post("/api/workspaces", R"({"name":"R&D <b>"})", ann_.token);
        ASSERT_EQ(created.status, 200) << created.body;
        ws_ = test::id_of(created.body);
    }
    void TearDown() override {
        // A mail still on its way would outlive the server's loop.
        wait_for_mails(mails_expected_);
        RouteTest::TearDown();
    }

    // The store the routes under test write to: the cloud pool when the state has one, SQLite
    // otherwise.
    db::Store store() {
        auto cloud = run(db::get_cloud_pool(harness().state()));
        return cloud ? db::Store(*cloud) : db::Store(harness().state().sqlite_pool);
    }
    // SQLite whatever the engine; on the cloud this is the local copy kept beside it.
    db::Store local() { return db::Store(harness().state().sqlite_pool); }
    // The first column of the first row as text ("<none>" without a row).
    std::string value(const db::Store& s, std::string pg, std::string lite, std::string param) {
        auto p = db::params(std::move(param));
        // The statement carries both dialects and the store runs its own, so a caller that knows
        // the engine may leave the other empty. A missing row and a NULL give different marks, so
        // a test cannot take one for the other.
        return run(s.with_rows(db::Statement{pg, lite}, std::move(p), [](const auto& rows) {
            if (rows.size() == 0) return std::string("<none>");
            auto v = db::get<std::optional<std::string>>(rows, 0, std::size_t{0});
            return v ? *v : std::string("<null>");
        }));
    }
    // A column of the invitation with this id, in the request's store.
    std::string invite_column(const std::string& column, const std::string& id) {
        // `column` may be an SQL expression, so a test can compare several columns as one text,
        // such as status || '/' || invitee_user_id. One NULL part makes the whole NULL, which
        // reads as <null>.
        return value(store(), "SELECT (" + column + ")::text FROM tbl_workspace_invites WHERE id = $1",
                     "SELECT CAST((" + column + ") AS TEXT) FROM tbl_workspace_invites WHERE id = ?", id);
    }
    std::int64_t count(const db::Store& s, const std::string& table, const std::string& where,
                       const std::string& param) {
        // `where` has to use $1, as one value is bound in any case. It may use it twice: SQLite
        // gets the numbered form ?1, where a second plain ? would ask for a second value.
        auto p = db::params(param);
        std::string pg = "SELECT COUNT(*) FROM " + table + " WHERE " + where;
        std::string lite = std::regex_replace(pg, std::regex(R"(\$1)"), "?1");
        return run(s.fetch_scalar<std::int64_t>(db::Statement{pg, lite}, std::move(p)));
    }

    // Takes the method as text, for PUT and for tables of requests that mix methods.
    HttpReply send(std::string_view method, std::string_view path, std::string body, std::string_view token) {
        return harness().request(method, path, std::move(body), token, {{"content-type", "application/json"}});
    }
    HttpReply invite(const SignedInUser& by, const std::string& invitee, const std::string& role = "Editor") {
        return invite_as(by.token, invitee, role);
    }
    // The body claims a foreign inviter address and a blank inviter id, so the tests can show that
    // the inviter is taken from the token. The invitee and the role go into the JSON unescaped and
    // must not contain quotes.
    HttpReply invite_as(const std::string& token, const std::string& invitee, const std::string& role) {
        return post("/api/workspaces/invites/send",
                    R"({"workspace_id":")" + ws_ +
                        R"(","workspace_name":"R&D <b>","inviter_user_id":"","inviter_email":"spoof@example.test",)"
                        R"("invitee_email":")" + invitee + R"(","role":")" + role + "\"}",
                    token);
    }
    // The invitation's id and code from a send reply.
    static std::string id_in(const HttpReply& r) { return capture(r.body, R"re("invite_id":"([^"]+)")re"); }
    // Looks for a quoted code of six digits; a reply to an invitation of a registered user has
    // null there and no match.
    static std::string code_in(const HttpReply& r) { return capture(r.body, R"re("invite_code":"([0-9]{6})")re"); }
    // Kept as text, so it can be put into an expected reply just as it came.
    static std::string expiry_in(const HttpReply& r) { return capture(r.body, R"re("expires_at":([0-9]+))re"); }

    // `key` is what the invitee names the workspace by, its id or its name; empty means ws_. The
    // address is the caller's own, since naming someone else's is refused.
    HttpReply redeem(const SignedInUser& by, const std::string& code, const std::string& key = "") {
        return post("/api/workspaces/invites/validate",
                    R"({"workspace_id":")" + (key.empty() ? ws_ : key) + R"(","inviter_user_id":"ignored",)"
                        R"("invitee_email":")" + by.email + R"(","invite_code":")" + code + "\"}",
                    by.token);
    }

    // Waits until the relay holds n mails; the newest.
    testing::RecordedMail mail_number(std::size_t n) {
        // Noted before the wait, so TearDown() waits for this mail too, even when it is late here.
        mails_expected_ = std::max(mails_expected_, n);
        wait_for_mails(n);
        auto mails = harness().relay().mails();
        // A mail that does not come is reported and answered with an empty one, so the checks
        // after it fail instead of reading past the end of the list.
        if (mails.size() < n) {
            ADD_FAILURE() << "mail " << n << " did not arrive";
            return {};
        }
        // n counts from 1, in the order the relay lists the mails.
        return mails[n - 1];
    }
    // Gives up silently after ten seconds and leaves the reporting to mail_number(). The mail may
    // arrive after the HTTP reply, hence the polling.
    void wait_for_mails(std::size_t n) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (harness().relay().mails().size() < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    static std::string subject(const testing::RecordedMail& m) { return testing::mail_header(m.data, "Subject"); }
    static std::string body(const testing::RecordedMail& m) { return testing::mail_body(m.data); }

    SignedInUser ann_;
    std::string ws_;
    // The highest n asked of mail_number(); at 0 TearDown() has nothing to wait for.
    std::size_t mails_expected_ = 0;
};

// The reply shared by send, resend, update and validate, with its keys in their fixed order.
// `code_json` is a JSON value: the caller adds the quotes or passes null. `expires` goes in as a
// bare number.
std::string invite_result(bool registered, const std::string& message, const std::string& id,
                          const std::string& code_json, const std::string& expires) {
    return std::string(R"({"success":true,"is_registered":)") + (registered ? "true" : "false") + R"(,"message":")" +
           message + R"(","invite_id":")" + id + R"(","invite_code":)" + code_json + R"(,"expires_at":)" + expires + "}";
}

// An owner invites an address with no account; its owner registers, finds
// the invitation, redeems the mailed code and reaches the workspace.
TEST_P(InviteRoutes, ACodeInvitationFromMailToWorkspace) {
    const bool cloud = this->cloud();
    auto sent = invite(ann_, "  Bob@Example.TEST ");
    ASSERT_EQ(sent.status, 200) << sent.body;
    // These differ from run to run, so they are read from the reply and built into what is
    // expected from here on.
    const std::string id = id_in(sent), code = code_in(sent), expires = expiry_in(sent);
    EXPECT_EQ(sent.body, invite_result(false,
                                       "10-minute invite code has been sent to bob@example.test. The code will expire "
                                       "in 10 minutes.",
                                       id, "\"" + code + "\"", expires));
    // The inviter is the caller, whatever the body said.
    EXPECT_EQ(invite_column("inviter_user_id || '/' || inviter_email || '/' || invitee_email", id),
              ann_.id + "/ann@example.test/bob@example.test");
    // Ten minutes in seconds, the life of an invitation that carries a code.
    EXPECT_EQ(invite_column("expires_at - created_at", id), "600");

    auto mail = mail_number(1);
    EXPECT_EQ(mail.rcpt_to, std::vector<std::string>{"<bob@example.test>"});
    EXPECT_EQ(subject(mail), "Workspace Invitation Code: R&D <b>");
    EXPECT_EQ(body(mail), invitation_mail(cloud, "ann@example.test", std::string(kNameInMail), code));

    // The account is made after the invitation, so the row has no invitee_user_id yet, and the
    // listing has to find it by the address.
    SignedInUser bob = harness().seed_signed_in_user("bob@example.test", "Bob");
    auto listed = get("/api/workspaces/invites", bob.token);
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body, R"([{"id":")" + id + R"(","workspace_id":")" + ws_ +
                               R"(","workspace_name":"R&D <b>","inviter_user_id":")" + ann_.id +
                               R"(","inviter_email":"ann@example.test","invitee_email":"bob@example.test",)"
                               R"("invitee_user_id":null,"role":"Editor","invite_code":")" + code +
                               R"(","status":"pending","created_at":)" + invite_column("created_at", id) +
                               R"(,"expires_at":)" + expires + "}]");
    // Being invited gives no access yet, and the answer is 404 rather than 403, as for a workspace
    // that does not exist.
    EXPECT_EQ(get("/api/workspaces/" + ws_, bob.token).status, 404);

    // By the workspace's name, the code typed with a prefix and blanks.
    auto redeemed = redeem(bob, " kv-" + code + " ", std::string(kName));
    ASSERT_EQ(redeemed.status, 200) << redeemed.body;
    // The engines answer in their own words. The cloud repeats the code as typed, blanks included,
    // while the local engine trims it and puts it in capitals: " kv-123456 " becomes "KV-123456".
    EXPECT_EQ(redeemed.body,
              cloud ? invite_result(true, "Invite code accepted! You have been granted access to workspace 'R&D <b>'.",
                                    id, "\" kv-" + code + " \"", expires)
                    : invite_result(false,
                                    "Code verified successfully! Workspace access permission has been granted to "
                                    "bob@example.test.",
                                    id, "\"KV-" + code + "\"", expires));
    // The same request that gave 404 before the code was redeemed.
    EXPECT_EQ(get("/api/workspaces/" + ws_, bob.token).status, 200);
    // Redeeming also fills in the account's id, which was null in the listing above; once
    // accepted, the invitation leaves that list.
    EXPECT_EQ(invite_column("status || '/' || invitee_user_id", id), "accepted/" + bob.id);
    EXPECT_EQ(get("/api/workspaces/invites", bob.token).body, "[]");

    // The right code a second time, now with the workspace's id. It gets a text of its own, not
    // the one for a wrong code.
    auto again = redeem(bob, code);
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body,
              error_body("BadRequest", "This invite code has already been redeemed and access was granted."));

    // Linked both ways; a member row only on the cloud (and its local copy).
    EXPECT_EQ(count(store(), "tbl_user_mapping", "is_invite AND (user_id = $1 OR invite_user_id = $1)", bob.id), 2);
    // On the local engine bob reaches the workspace, as checked above, without a member row.
    EXPECT_EQ(count(store(), "tbl_workspace_members", "user_id = $1 AND status = 'active'", bob.id), cloud ? 1 : 0);
    if (cloud) {
        EXPECT_EQ(count(local(), "tbl_workspace_members", "user_id = $1", bob.id), 1);
        // local() runs SQLite, so the text for the other engine can stay empty.
        EXPECT_EQ(value(local(), "", "SELECT status FROM tbl_workspace_invites WHERE id = ?", id), "accepted");
    }
}

// A registered user, invited by a member, accepts one invitation and
// declines another; the inviter re-issues and edits.
TEST_P(InviteRoutes, ARegisteredUserAcceptsOrDeclinesAndTheInviterReissues) {
    const bool cloud = this->cloud();
    SignedInUser dave = harness().seed_signed_in_user("dave@example.test", "Dave");
    // Written straight into the table: dave is an active editor who did not create the workspace,
    // so what is tested is an invitation by a plain member.
    run(rows::member(store(), ws_, dave.id, dave.email, "Editor", "active"));
    SignedInUser carol = harness().seed_signed_in_user("carol@example.test", "Carol");
    // Her name is blank, so the reply to her invitation below falls back to the address.
    SignedInUser erin = harness().seed_signed_in_user("erin@example.test", " ");

    auto to_carol = invite(dave, "CAROL@example.test");
    ASSERT_EQ(to_carol.status, 200) << to_carol.body;
    const std::string carol_invite = id_in(to_carol);
    // For an address that has an account there is no code and no mail: the first mail of this test
    // is the resend further down.
    EXPECT_EQ(to_carol.body, invite_result(true,
                                           "Invitation sent to registered member (Carol). They can accept it "
                                           "directly from their in-app notifications.",
                                           carol_invite, "null", expiry_in(to_carol)));
    // Seven days, 7 * 24 * 3600 seconds, against ten minutes for an invitation with a code.
    EXPECT_EQ(invite_column("expires_at - created_at", carol_invite), "604800");

    // Subscribed before the acceptance, since a receiver gets just what is sent after it exists.
    auto events = harness().state().workspace_events.subscribe();
    // The body names usr_default, with blanks around it, and not carol. The request is still taken
    // as hers: the row below has her id.
    auto accepted = post("/api/workspaces/invites/accept",
                         R"({"invite_id":")" + carol_invite + R"(","user_id":" usr_default "})", carol.token);
    ASSERT_EQ(accepted.status, 200) << accepted.body;
    // The whole invitation as JSON. created_at is read from the table, because the reply to the
    // sending does not contain it.
    const std::string stored = R"({"id":")" + carol_invite + R"(","workspace_id":")" + ws_ +
                               R"(","workspace_name":"R&D <b>","inviter_user_id":")" + dave.id +
                               R"(","inviter_email":"dave@example.test","invitee_email":"carol@example.test",)"
                               R"("invitee_user_id":")" + carol.id +
                               R"(","role":"Editor","invite_code":null,"status":"accepted","created_at":)" +
                               invite_column("created_at", carol_invite) + R"(,"expires_at":)" +
                               expiry_in(to_carol) + "}";
    EXPECT_EQ(accepted.body, stored);
    // Accepting again answers as stored and writes nothing.
    auto twice = post("/api/workspaces/invites/accept", R"({"invite_id":")" + carol_invite + R"(","user_id":""})",
                      carol.token);
    EXPECT_EQ(twice.body, stored);
    EXPECT_EQ(get("/api/workspaces/" + ws_, carol.token).status, 200);
    EXPECT_EQ(count(store(), "tbl_workspace_members", "user_id = $1", carol.id), cloud ? 1 : 0);
    // Accepting makes one link on the cloud and two on the local engine, whereas redeeming a code,
    // as bob does in the test above, makes two on both.
    EXPECT_EQ(count(store(), "tbl_user_mapping", "user_id = $1 OR invite_user_id = $1", carol.id), cloud ? 1 : 2);
    // The cloud announces the new member, then the collections.
    std::vector<std::string> types;
    // try_receive() does not wait, so the events have to be in the channel by the time the reply
    // is there. Carol accepted twice by now: a single pair of events shows that the second time
    // announced nothing.
    while (auto e = events.try_receive())
        if (auto* text = std::get_if<std::string>(&*e)) types.push_back(capture(*text, R"re("type":"([a-z_]+)")re"));
    const std::vector<std::string> announced = cloud ? std::vector<std::string>{"members_updated", "collections_updated"}
                                                     : std::vector<std::string>{};
    EXPECT_EQ(types, announced);

    // Declined by its invitee only.
    auto to_erin = invite(dave, "erin@example.test");
    const std::string erin_invite = id_in(to_erin);
    EXPECT_NE(to_erin.body.find("registered member (erin@example.test)"), std::string::npos) << to_erin.body;
    // Carol is signed in but not the invitee, and gets false rather than an error. The key is
    // inviteId here and invite_id in other tests; both spellings are read.
    EXPECT_EQ(post("/api/workspaces/invites/decline", R"({"inviteId":")" + erin_invite + "\"}", carol.token).body,
              "false");
    EXPECT_EQ(post("/api/workspaces/invites/decline", R"({"inviteId":")" + erin_invite + "\"}", erin.token).body,
              "true");
    EXPECT_EQ(invite_column("status", erin_invite), "declined");
    // A second decline changes no row.
    EXPECT_EQ(post("/api/workspaces/invites/decline", R"({"inviteId":")" + erin_invite + "\"}", erin.token).body,
              "false");
    EXPECT_EQ(get("/api/workspaces/invites", erin.token).body, "[]");

    // The inviter mails a new code: the invitation is open again.
    auto resent = post("/api/workspaces/invites/resend", R"({"invite_id":")" + erin_invite + "\"}", dave.token);
    ASSERT_EQ(resent.status, 200) << resent.body;
    std::string code = code_in(resent);
    // is_registered is false although erin has an account: the invitation now goes by a mailed
    // code.
    EXPECT_EQ(resent.body, invite_result(false, "A new 10-minute code has been dispatched to erin@example.test.",
                                         erin_invite, "\"" + code + "\"", expiry_in(resent)));
    auto mail = mail_number(1);
    EXPECT_EQ(mail.rcpt_to, std::vector<std::string>{"<erin@example.test>"});
    EXPECT_EQ(subject(mail), "Updated Workspace Invitation Code: R&D <b>");
    EXPECT_EQ(body(mail), resent_mail(cloud, std::string(kNameInMail), code));
    // The invitation went from declined back to pending, now with a code, and lives for 600
    // seconds instead of seven days.
    EXPECT_EQ(invite_column("status || '/' || invite_code || '/' || (expires_at - created_at)", erin_invite),
              "pending/" + code + "/600");

    // Edited to another address and role: the old invitee loses it.
    auto edited = send("PUT", "/api/workspaces/invites/update",
                       R"({"invite_id":")" + erin_invite + R"(","newEmail":" Frank@Example.test","new_role":"<Viewer>"})",
                       dave.token);
    ASSERT_EQ(edited.status, 200) << edited.body;
    // An edit answers with a code too; the reply and the second mail have to agree on it.
    code = code_in(edited);
    EXPECT_EQ(edited.body, invite_result(false,
                                         cloud ? "Updated invitation dispatched to frank@example.test."
                                               : "Invitation updated! New 10-minute code dispatched to "
                                                 "frank@example.test.",
                                         erin_invite, "\"" + code + "\"", expiry_in(edited)));
    mail = mail_number(2);
    EXPECT_EQ(mail.rcpt_to, std::vector<std::string>{"<frank@example.test>"});
    EXPECT_EQ(subject(mail), "Updated Workspace Invitation: R&D <b>");
    // The role is escaped in the HTML, while the next check finds it stored just as it was sent.
    EXPECT_EQ(body(mail), updated_mail(std::string(kNameInMail), "&lt;Viewer&gt;", code));
    // COALESCE is needed because a NULL part would turn the whole text into NULL. The row is no
    // longer tied to erin's account, so her acceptance below finds nothing.
    EXPECT_EQ(invite_column("invitee_email || '/' || role || '/' || COALESCE(invitee_user_id, 'none')", erin_invite),
              "frank@example.test/<Viewer>/none");
    EXPECT_EQ(post("/api/workspaces/invites/accept", R"({"invite_id":")" + erin_invite + R"(","user_id":""})",
                   erin.token)
                  .status,
              404);

    // An accepted invitation is the member's now.
    auto resend_accepted = post("/api/workspaces/invites/resend", R"({"inviteId":")" + carol_invite + "\"}", dave.token);
    EXPECT_EQ(resend_accepted.body, error_body("BadRequest", "This invitation has already been accepted."));
    // The address in this request is invalid as well, so the reply shows that the accepted state
    // is checked first.
    auto edit_accepted = send("PUT", "/api/workspaces/invites",
                              R"({"invite_id":")" + carol_invite + R"(","new_email":"not an address"})", dave.token);
    EXPECT_EQ(edit_accepted.body,
              error_body("BadRequest", "Accepted invitations cannot be edited. Please manage the member directly."));
}

// Every refusal answers its status and text and changes nothing.
TEST_P(InviteRoutes, RefusalsChangeNothing) {
    SignedInUser bob = harness().seed_signed_in_user("bob@example.test", "Bob");
    env.set("EMAIL_PROVIDER", "console");  // the refused requests mail nothing; the one below needs no relay
    // Sent before cy has an account, so this is an open invitation with a code.
    auto sent = invite(ann_, "cy@example.test");
    ASSERT_EQ(sent.status, 200);
    const std::string open = id_in(sent);
    // A snapshot of the row in one text, compared again after the refusals.
    const std::string before = invite_column("status || invite_code || created_at || invitee_email || role", open);
    SignedInUser cy = harness().seed_signed_in_user("cy@example.test", "Cy");
    // An open invitation whose workspace is gone.
    auto orphan = db::params(cy.id);
    // The expiry lies far in the future and the code is known to the rows below, so that the
    // missing workspace is what the refusal comes from.
    run(store().execute(db::Statement{"INSERT INTO tbl_workspace_invites (" KORVI_TEST_INVITE_COLUMNS ") VALUES "
                                      "('inv_orphan', 'ws_gone', 'Gone', 'x', 'x@example.test', 'cy@example.test', $1, "
                                      "'Editor', '123456', 'pending', 0, 9999999999)",
                                      "INSERT INTO tbl_workspace_invites (" KORVI_TEST_INVITE_COLUMNS ") VALUES "
                                      "('inv_orphan', 'ws_gone', 'Gone', 'x', 'x@example.test', 'cy@example.test', ?, "
                                      "'Editor', '123456', 'pending', 0, 9999999999)"},
                        std::move(orphan)));

    // `fields` goes in last, right before the closing brace, so it must not end in a comma. It
    // supplies the address and may add further keys.
    auto send_body = [&](const std::string& fields) {
        return R"({"workspace_id":")" + ws_ + R"(","workspace_name":"Team","inviter_user_id":"",)"
                                             R"("inviter_email":"x@example.test",)" + fields + "}";
    };
    // The wording of the send route, with a sample address; validate and the edits use the shorter
    // "Please enter a valid email address."
    const std::string invalid_invitee = "Please enter a valid email address (e.g. name@example.com).";
    // One request and its exact answer. `caller` points to a user declared above, who outlives the
    // table.
    struct Case {
        const char* what;
        std::string method, path, body;
        const SignedInUser* caller;
        int status;
        std::string reply;
    };
    // Some rows fix which of two likely answers is given. Another person's invitation is 404, the
    // same as an unknown id, while claiming to be another person is 403. A blank new_email is
    // refused even with a valid newEmail beside it, so the second spelling does not step in for
    // the first.
    const Case cases[] = {
        {"blank invitee", "POST", "/api/workspaces/invites/send", send_body(R"("invitee_email":"  ")"), &ann_, 400,
         error_body("BadRequest", invalid_invitee)},
        {"no dot after @", "POST", "/api/workspaces/invites/send", send_body(R"("invitee_email":"bo@example")"), &ann_,
         400, error_body("BadRequest", invalid_invitee)},
        {"two @", "POST", "/api/workspaces/invites/send", send_body(R"("invitee_email":"a@b@example.test")"), &ann_,
         400, error_body("BadRequest", invalid_invitee)},
        {"nothing before @", "POST", "/api/workspaces/invites/send", send_body(R"("invitee_email":"@example.test")"),
         &ann_, 400, error_body("BadRequest", invalid_invitee)},
        {"space inside", "POST", "/api/workspaces/invites/send", send_body(R"("invitee_email":"b o@example.test")"),
         &ann_, 400, error_body("BadRequest", invalid_invitee)},
        {"control inside", "POST", "/api/workspaces/invites/send",
         send_body(R"("invitee_email":"bo\u0007@example.test")"), &ann_, 400, error_body("BadRequest", invalid_invitee)},
        {"own address", "POST", "/api/workspaces/invites/send", send_body(R"("invitee_email":" ANN@example.test")"),
         &ann_, 400, error_body("BadRequest", "You cannot invite your own email address to the workspace.")},
        {"line break in the name", "POST", "/api/workspaces/invites/send",
         R"({"workspace_id":"ws_new","workspace_name":"Team\r\nBcc: all@example.test","inviter_user_id":"",)"
         R"("inviter_email":"","invitee_email":"new@example.test"})",
         &ann_, 400, error_body("BadRequest", "Please enter a valid workspace name.")},
        {"another inviter", "POST", "/api/workspaces/invites/send",
         R"({"workspace_id":"ws_new","workspace_name":"T","inviter_user_id":")" + bob.id +
             R"(","inviter_email":"","invitee_email":"new@example.test"})",
         &ann_, 403, error_body("Forbidden", kActingUser)},
        {"blank e-mail", "POST", "/api/workspaces/invites/validate",
         R"({"workspace_id":"x","inviter_user_id":"","invitee_email":" ","invite_code":"123456"})", &cy, 400,
         error_body("BadRequest", "Please enter a valid email address.")},
        {"no code", "POST", "/api/workspaces/invites/validate",
         R"({"workspace_id":"x","inviter_user_id":"","invitee_email":"cy@example.test","invite_code":"  "})", &cy,
         400, error_body("BadRequest", "Invite code is required.")},
        {"someone else's e-mail", "POST", "/api/workspaces/invites/validate",
         R"({"workspace_id":")" + ws_ + R"(","inviter_user_id":"","invitee_email":"cy@example.test","invite_code":"1"})",
         &bob, 403, error_body("Forbidden", kActingUser)},
        {"wrong workspace", "POST", "/api/workspaces/invites/validate",
         R"({"workspace_id":"other","inviter_user_id":"","invitee_email":"cy@example.test","invite_code":"123456"})",
         &cy, 400, error_body("BadRequest", "Invalid invite code or email. Please verify and try again.")},
        {"workspace gone (redeem)", "POST", "/api/workspaces/invites/validate",
         R"({"workspace_id":"ws_gone","inviter_user_id":"","invitee_email":"cy@example.test","invite_code":"123456"})",
         &cy, 404, error_body("NotFoundError", "Invite not found.")},
        {"workspace gone (accept)", "POST", "/api/workspaces/invites/accept",
         R"({"invite_id":"inv_orphan","user_id":""})", &cy, 404, error_body("NotFoundError", "Invite not found.")},
        {"unknown invitation", "POST", "/api/workspaces/invites/accept", R"({"invite_id":"nope","user_id":""})", &cy,
         404, error_body("NotFoundError", "Invite not found.")},
        {"addressed to another", "POST", "/api/workspaces/invites/accept",
         R"({"invite_id":")" + open + R"(","user_id":""})", &bob, 404, error_body("NotFoundError", "Invite not found.")},
        {"accepting for another", "POST", "/api/workspaces/invites/accept",
         R"({"invite_id":")" + open + R"(","user_id":")" + cy.id + "\"}", &bob, 403, error_body("Forbidden", kActingUser)},
        {"declining another's", "POST", "/api/workspaces/invites/decline", R"({"invite_id":")" + open + "\"}", &bob,
         200, "false"},
        {"listing another's", "GET", "/api/workspaces/invites?email=cy@example.test", "", &bob, 403,
         error_body("Forbidden", kActingUser)},
        {"resend without id", "POST", "/api/workspaces/invites/resend", "{}", &ann_, 404,
         error_body("NotFoundError", "Invitation record not found.")},
        {"edit without id", "POST", "/api/workspaces/invites/update", R"({"inviteId":null})", &ann_, 404,
         error_body("NotFoundError", "Invitation not found.")},
        {"edit to a blank address", "PUT", "/api/workspaces/invites",
         R"({"invite_id":")" + open + R"(","new_email":"  ","newEmail":"ok@example.test"})", &ann_, 400,
         error_body("BadRequest", "Please enter a valid email address.")},
        {"edit to an address without a dot", "PUT", "/api/workspaces/invites",
         R"({"invite_id":")" + open + R"(","new_email":"cy@localhost"})", &ann_, 400,
         error_body("BadRequest", "Please enter a valid email address.")},
    };
    // The requests run one after another on the same data and nothing is reset, so a change made
    // by one of them is still there for the checks below.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto reply = send(c.method, c.path, c.body, c.caller->token);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(reply.body, c.reply);
    }
    EXPECT_EQ(invite_column("status || invite_code || created_at || invitee_email || role", open), before);
    // The invitation to cy is the one row beside the orphan.
    EXPECT_EQ(count(store(), "tbl_workspace_invites", "workspace_id <> $1", "ws_gone"), 1);
    // The same two are still open: the refused acceptances, redemptions and the decline left both
    // pending.
    EXPECT_EQ(count(store(), "tbl_workspace_invites", "status = $1", "pending"), 2);
    // Two of the refused requests named ws_new, and neither may have created it.
    EXPECT_EQ(count(store(), "tbl_wordspace", "id = $1", "ws_new"), 0);

    // Offline, a code cannot be mailed from the local store; the cloud mails it anyway.
    auto offline = post("/api/workspaces/invites/send", send_body(R"("invitee_email":"dee@example.test","is_online":false)"),
                        ann_.token);
    // dee has no account, so this invitation needs a code sent by mail; that is what being offline
    // rules out on the local engine.
    if (cloud()) {
        EXPECT_EQ(offline.status, 200) << offline.body;
    } else {
        EXPECT_EQ(offline.body, error_body("BadRequest",
                                           "No internet connection. Internet connection is required to send the "
                                           "invite code via email. Please check your internet connection."));
    }
}

// On the cloud, a failing list or decline is an error, never an empty success.
TEST_P(InviteRoutes, CloudFailuresAreErrors) {
    if (!cloud()) GTEST_SKIP() << "cloud only";
    // With the table renamed, queries on it fail. The SQLite text is left empty, since the local
    // engine has left the test by now.
    run(store().execute(db::Statement{"ALTER TABLE tbl_workspace_invites RENAME TO tbl_invites_gone", {}}, {}));
    auto listed = get("/api/workspaces/invites", ann_.token);
    EXPECT_EQ(listed.status, 500);
    EXPECT_NE(listed.body.find(R"("type":"DatabaseError")"), std::string::npos) << listed.body;
    // A decline that changes no row answers 200 and false elsewhere, so the status is what tells a
    // failure from that.
    EXPECT_EQ(post("/api/workspaces/invites/decline", R"({"invite_id":"x"})", ann_.token).status, 500);
}

// Who may do what: the invitation was sent by an editor of the workspace.
TEST_P(InviteRoutes, AccessTable) {
    env.set("EMAIL_PROVIDER", "console");
    const db::Store s = store();
    std::map<std::string, SignedInUser> who;
    who["owner"] = ann_;
    // The role names serve as display names and as the first part of the addresses. What the users
    // may do comes from the member rows below; invitee and stranger get none.
    for (const char* role : {"inviter", "admin", "editor", "invitee", "stranger"})
        who[role] = harness().seed_signed_in_user(std::string(role) + "@example.test", role);
    run(rows::member(s, ws_, who["inviter"].id, who["inviter"].email, "Editor", "active"));
    run(rows::member(s, ws_, who["admin"].id, who["admin"].email, "Admin", "active"));
    run(rows::member(s, ws_, who["editor"].id, who["editor"].email, "Editor", "active"));
    // Two invitations to one address, as accepting and declining each use one up. The invitee has
    // an account by now, so both can be answered by id.
    auto first = invite(who["inviter"], "invitee@example.test");
    auto second = invite(who["inviter"], "invitee@example.test");
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string to_accept = id_in(first), to_decline = id_in(second);
    // The invitee's list is checked here because it is not empty; the row "list" of the table,
    // which expects "[]", leaves that caller out.
    auto listed = get("/api/workspaces/invites", who["invitee"].token).body;
    EXPECT_NE(listed.find(to_accept), std::string::npos);
    EXPECT_NE(listed.find(to_decline), std::string::npos);

    // `ok` stands for the status alone; the other texts are compared as whole bodies. Resend, edit
    // and accept each word their 404 in their own way, hence three variants.
    const std::string ok = "200", manage = error_body("Forbidden", access::kCannotManage),
                      no_access = error_body("Forbidden", access::kNoAccess),
                      unknown = error_body("NotFoundError", "Invitation record not found."),
                      not_found = error_body("NotFoundError", "Invitation not found."),
                      no_invite = error_body("NotFoundError", "Invite not found.");
    struct Row {
        std::string route;
        std::map<std::string, std::string> replies;  // by caller; "200": any 200 reply
    };
    // The order matters: resend and the edits need to_accept still open, so accept comes last.
    // Comparing inviter with editor shows the rule: an editor may invite, but not as Admin or
    // Owner, and may resend or edit an invitation when it is their own. For resend and edit,
    // callers outside the workspace, the invitee included, get 404 and not 403.
    const Row table[] = {
        {"send", {{"inviter", ok}, {"owner", ok}, {"admin", ok}, {"editor", ok}, {"invitee", no_access},
                  {"stranger", no_access}}},
        {"send Admin", {{"inviter", manage}, {"owner", ok}, {"admin", ok}, {"editor", manage},
                        {"invitee", no_access}, {"stranger", no_access}}},
        {"resend", {{"inviter", ok}, {"owner", ok}, {"admin", ok}, {"editor", manage}, {"invitee", unknown},
                    {"stranger", unknown}}},
        {"edit", {{"inviter", ok}, {"owner", ok}, {"admin", ok}, {"editor", manage}, {"invitee", not_found},
                  {"stranger", not_found}}},
        {"edit to Owner", {{"inviter", manage}, {"owner", ok}, {"admin", ok}, {"editor", manage},
                           {"invitee", not_found}, {"stranger", not_found}}},
        {"list", {{"inviter", "[]"}, {"owner", "[]"}, {"admin", "[]"}, {"editor", "[]"}, {"stranger", "[]"}}},
        {"decline", {{"inviter", "false"}, {"owner", "false"}, {"admin", "false"}, {"editor", "false"},
                     {"stranger", "false"}, {"invitee", "true"}}},
        {"accept", {{"inviter", no_invite}, {"owner", no_invite}, {"admin", no_invite}, {"editor", no_invite},
                    {"stranger", no_invite}, {"invitee", ok}}},
    };
    auto call = [&](const std::string& route, const std::string& token, const std::string& caller) {
        // An address per caller, so that one caller's invitation does not meet another's.
        const std::string fresh = caller + "-new@example.test";
        if (route == "send") return invite_as(token, fresh, "Editor");
        if (route == "send Admin") return invite_as(token, fresh, "Admin");
        if (route == "resend")
            return post("/api/workspaces/invites/resend", R"({"invite_id":")" + to_accept + "\"}", token);
        // Changes the role and leaves the address out, which keeps it. The key is newRole here and
        // new_role in an earlier test; both are read.
        if (route == "edit")
            return send("PUT", "/api/workspaces/invites", R"({"invite_id":")" + to_accept + R"(","newRole":"Viewer"})",
                        token);
        if (route == "edit to Owner")
            return send("PUT", "/api/workspaces/invites", R"({"invite_id":")" + to_accept + R"(","newRole":"Owner"})",
                        token);
        if (route == "list") return get("/api/workspaces/invites", token);
        if (route == "decline")
            return post("/api/workspaces/invites/decline", R"({"invite_id":")" + to_decline + "\"}", token);
        // What is left is accept. By now resend and edit have given the invitation a code, and
        // accepting it by id still works.
        return post("/api/workspaces/invites/accept", R"({"invite_id":")" + to_accept + R"(","user_id":""})", token);
    };
    for (const Row& row : table) {
        // A map goes through its keys in alphabetical order, so invitee comes before inviter,
        // owner and stranger. In the rows accept and decline these three ask about an invitation
        // already answered, and must get the same refusal as admin and editor got before it.
        for (const auto& [caller, want] : row.replies) {
            SCOPED_TRACE(row.route + " by " + caller);
            auto reply = call(row.route, who[caller].token, caller);
            if (want == ok) {
                EXPECT_EQ(reply.status, 200) << reply.body;
            } else {
                EXPECT_EQ(reply.body, want);
            }
        }
        SCOPED_TRACE(row.route + " without a token");
        // Also where the invitation is settled by now, the missing token decides the answer.
        EXPECT_EQ(call(row.route, "", "anonymous").status, 401);
    }
    // Read once more at the end: the callers who came after the invitee have changed neither.
    EXPECT_EQ(invite_column("status", to_accept), "accepted");
    EXPECT_EQ(invite_column("status", to_decline), "declined");

    // A workspace nobody has yet becomes the sender's.
    auto into_new = post("/api/workspaces/invites/send",
                         R"({"workspace_id":"ws_brand_new","workspace_name":"New","inviter_user_id":"",)"
                         R"("inviter_email":"","invitee_email":"x@example.test","role":"Admin"})",
                         who["stranger"].token);
    EXPECT_EQ(into_new.status, 200) << into_new.body;
    // The invitation created the workspace with the sender's id on it, which is why a user without
    // any role in ws_ may invite an Admin into this one.
    auto made = get("/api/workspaces/ws_brand_new", who["stranger"].token);
    EXPECT_EQ(made.status, 200);
    EXPECT_NE(made.body.find(R"("user_id":")" + who["stranger"].id + R"(","name":"New")"), std::string::npos)
        << made.body;
}

// The fixed workspaces are made only by the server's own rules: an invitation
// naming one that does not exist yet is refused and writes nothing (no
// workspace owned by the sender, no invitation, no mail).
TEST_P(InviteRoutes, FixedWorkspacesAreNotTakenByAnInvitation) {
    env.set("EMAIL_PROVIDER", "console");
    // Neither exists in the database, so without a rule of their own they would be created for the
    // sender, as ws_brand_new is in AccessTable.
    for (const char* fixed : {"ws_default", "ws_dev"}) {
        SCOPED_TRACE(fixed);
        auto reply = post("/api/workspaces/invites/send",
                          std::string(R"({"workspace_id":")") + fixed +
                              R"(","workspace_name":"Mine now","inviter_user_id":"","inviter_email":"",)"
                              R"("invitee_email":"x@example.test","role":"Admin"})",
                          ann_.token);
        EXPECT_EQ(reply.status, 403);
        // The same text that a user without access gets for an existing workspace.
        EXPECT_EQ(reply.body, error_body("Forbidden", access::kNoAccess));
        EXPECT_EQ(count(store(), "tbl_wordspace", "id = $1", fixed), 0);
        EXPECT_EQ(count(store(), "tbl_workspace_invites", "workspace_id = $1", fixed), 0);
        // Looked for in SQLite as well: on the cloud engine store() is another database and would
        // not show a local copy.
        EXPECT_EQ(count(local(), "tbl_wordspace", "id = $1", fixed), 0);
    }
    // Searched by the invitee too, in case a row was written under another workspace id.
    EXPECT_EQ(count(store(), "tbl_workspace_invites", "invitee_email = $1", "x@example.test"), 0);
}

// A code is void after five wrong guesses; a resend revives the invitation.
// Out of time it expires; a resend revives it too.
TEST_P(InviteRoutes, WrongGuessesAndTimeVoidACodeUntilItIsResent) {
    auto sent = invite(ann_, "bob@example.test");
    const std::string id = id_in(sent), code = code_in(sent);
    // The text of the mail is not needed. The call makes sure that it has arrived before the test
    // goes on, and tells TearDown() to expect it.
    mail_number(1);
    SignedInUser bob = harness().seed_signed_in_user("bob@example.test", "Bob");
    // Sure to differ from the code: 123456 gives 123457, and 999999, which would grow to seven
    // digits, gives 100000.
    const std::string wrong = code == "999999" ? "100000" : std::to_string(std::stoi(code) + 1);
    const std::string invalid = error_body("BadRequest", "Invalid invite code or email. Please verify and try again.");
    // The fifth wrong guess gets the same text as the first; the reply does not tell that the code
    // is now void.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(redeem(bob, wrong).body, invalid) << i;
    EXPECT_EQ(invite_column("status", id), "expired");
    // The right code fails now, with the text for a wrong one.
    EXPECT_EQ(redeem(bob, code).body, invalid);

    auto resent = post("/api/workspaces/invites/resend", R"({"invite_id":")" + id + "\"}", ann_.token);
    ASSERT_EQ(resent.status, 200) << resent.body;
    mail_number(2);
    std::string fresh = code_in(resent);
    // Four wrong guesses and then the right code: this works because the count starts again with
    // the resend. Carried over from the five above, it would leave no guess at all.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(redeem(bob, fresh == "999999" ? "100000" : "999999").body, invalid);
    EXPECT_EQ(redeem(bob, fresh).status, 200);

    // A declined invitation opens no more.
    auto to_dee = invite(ann_, "dee@example.test");
    mail_number(3);
    SignedInUser dee = harness().seed_signed_in_user("dee@example.test", "Dee");
    EXPECT_EQ(post("/api/workspaces/invites/decline", R"({"invite_id":")" + id_in(to_dee) + "\"}", dee.token).body,
              "true");
    // The code is the one that was sent and its time is not up; the declined state alone makes it
    // invalid.
    EXPECT_EQ(redeem(dee, code_in(to_dee)).body, invalid);

    // Ten minutes and a second later the code has expired.
    auto to_cy = invite(ann_, "cy@example.test");
    const std::string cy_invite = id_in(to_cy);
    mail_number(4);
    SignedInUser cy = harness().seed_signed_in_user("cy@example.test", "Cy");
    // Moves the clock used for codes, which the server in this process shares, and moves it back
    // by the same amount at the end of the scope, so later tests find it unchanged.
    struct ClockShift {
        std::chrono::seconds by;
        explicit ClockShift(std::chrono::seconds s) : by(s) { service::shift_otp_clock_for_tests(by); }
        ~ClockShift() { service::shift_otp_clock_for_tests(-by); }
    };
    {
        // One second more than the code's life of 600.
        ClockShift later(std::chrono::seconds(601));
        EXPECT_EQ(redeem(cy, code_in(to_cy)).body,
                  error_body("BadRequest", "Invite code has expired (validity was 10 minutes). Please send a new invitation."));
        // Running out of time gets a text of its own, unlike too many guesses, but the row ends in
        // the same state.
        EXPECT_EQ(invite_column("status", cy_invite), "expired");
        // The new code's ten minutes count from the shifted time, so it is valid under the clock
        // that has just ruled out the old one.
        auto revived = post("/api/workspaces/invites/resend", R"({"invite_id":")" + cy_invite + "\"}", ann_.token);
        mail_number(5);
        EXPECT_EQ(redeem(cy, code_in(revived)).status, 200);
    }
}

// Twenty acceptances, and twenty redemptions, at once: one membership each.
TEST_P(InviteRoutes, ConcurrentAnswersMakeOneMembership) {
    const bool cloud = this->cloud();
    env.set("EMAIL_PROVIDER", "console");
    SignedInUser carol = harness().seed_signed_in_user("carol@example.test", "Carol");
    // carol has an account, so she accepts by id. bob gets his after his invitation is sent, so he
    // redeems a code. The two paths are raced separately.
    const std::string member_invite = id_in(invite(ann_, "carol@example.test"));
    auto code_reply = invite(ann_, "bob@example.test");
    const std::string code = code_in(code_reply);
    SignedInUser bob = harness().seed_signed_in_user("bob@example.test", "Bob");

    // The vector has its full size before the first thread starts, so the references the threads
    // hold stay valid, and each thread writes one element. The checks run after the joins, on the
    // test's own thread.
    auto at_once = [](const std::function<HttpReply()>& call) {
        std::vector<HttpReply> replies(20);
        std::vector<std::thread> threads;
        for (auto& r : replies) threads.emplace_back([&r, &call] { r = call(); });
        for (auto& t : threads) t.join();
        return replies;
    };
    auto accepts = at_once([&] {
        return post("/api/workspaces/invites/accept", R"({"invite_id":")" + member_invite + R"(","user_id":""})",
                    carol.token);
    });
    // Accepting can be repeated: the calls that lose the race get the same 200 as the one that did
    // the work.
    for (const auto& r : accepts) {
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_NE(r.body.find(R"("status":"accepted")"), std::string::npos) << r.body;
    }
    // The same numbers as after a single acceptance: one link on the cloud, two on the local
    // engine.
    EXPECT_EQ(count(store(), "tbl_user_mapping", "user_id = $1 OR invite_user_id = $1", carol.id), cloud ? 1 : 2);
    EXPECT_EQ(count(store(), "tbl_workspace_members", "user_id = $1", carol.id), cloud ? 1 : 0);

    auto redeems = at_once([&] { return redeem(bob, code); });
    // Redeeming cannot be repeated: one call succeeds, and the other 19 have to find the code
    // already used.
    int granted = 0;
    for (const auto& r : redeems) {
        if (r.status == 200) {
            ++granted;
            continue;
        }
        EXPECT_EQ(r.body,
                  error_body("BadRequest", "This invite code has already been redeemed and access was granted."));
    }
    EXPECT_EQ(granted, 1);
    // Two links on both engines, as after a single redemption.
    EXPECT_EQ(count(store(), "tbl_user_mapping", "user_id = $1 OR invite_user_id = $1", bob.id), 2);
    EXPECT_EQ(count(store(), "tbl_workspace_members", "user_id = $1", bob.id), cloud ? 1 : 0);
}

// No code reaches a log line at any level: the mails, a stale code, the redemption.
TEST_P(InviteRoutes, CodesStayOutOfTheLogs) {
    // Set up before the first request, so the captures cover the whole life of both codes.
    std::vector<std::unique_ptr<test::LogCapture>> logs;
    for (const char* target : {"app_lib::service::workspace_service", "app_lib::service::user_service",
                               "app_lib::utils::email", "app_lib::db", "app_lib::server"})
        logs.push_back(std::make_unique<test::LogCapture>(target));
    auto sent = invite(ann_, "bob@example.test");
    const std::string id = id_in(sent), first = code_in(sent);
    // Waiting for the mail lets the lines logged up to its delivery reach the captures before they
    // are searched.
    mail_number(1);
    auto resent = post("/api/workspaces/invites/resend", R"({"invite_id":")" + id + "\"}", ann_.token);
    const std::string second = code_in(resent);
    mail_number(2);
    SignedInUser bob = harness().seed_signed_in_user("bob@example.test", "Bob");
    // The resend has replaced the first code, so this takes the refusal path with a code that was
    // once real.
    EXPECT_EQ(redeem(bob, first).status, 400);
    EXPECT_EQ(redeem(bob, second).status, 200);

    // An empty code would add an empty alternative to the pattern, which then matches almost any
    // line and says nothing about codes.
    ASSERT_FALSE(first.empty() || second.empty());
    // A code alone, not a run of digits inside a longer number.
    const std::regex codes("(^|[^0-9])(" + first + "|" + second + ")($|[^0-9])");
    for (const auto& log : logs) EXPECT_FALSE(std::regex_search(log->text(), codes)) << log->text();
}

// Each test above runs once per engine, and the engine's name becomes part of the test's name.
INSTANTIATE_TEST_SUITE_P(Engines, InviteRoutes, test::kEngines, test::engine_name);

}  // namespace
}  // namespace korvi::router
