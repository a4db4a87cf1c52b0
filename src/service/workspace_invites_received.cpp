// Invitations from the invitee's side: the list of their open invitations,
// redeeming a mailed code, accepting an invitation by id and declining one.
// The invitee is always the signed-in caller.
#include "service/workspace_service.hpp"

#include "db/workspace_events.hpp"
#include "error/app_error.hpp"
#include "service/otp.hpp"
#include "service/password_hash.hpp"
#include "service/user_service.hpp"
#include "service/workspace_internal.hpp"
#include "utils/text.hpp"
#include "utils/uuid.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

namespace korvi::service::workspace_service {
namespace {

using db::SqlParams;
using models::InviteResult;
using models::WorkspaceInviteRow;
using detail::normalised_email;
using detail::now_seconds;
using detail::now_millis;
using detail::bad_request;
using detail::kLinkUsers;

// ---- Statements: the PostgreSQL and the SQLite form of one step side by side.

// The caller's pending invitations by user id or e-mail (an empty e-mail
// matches nothing), newest first. The cloud shows the workspace's current name.
constexpr db::Statement kListMine{
    .postgres = "SELECT i.id, i.workspace_id, COALESCE(w.name, i.workspace_name) AS workspace_name, "
                "i.inviter_user_id, i.inviter_email, i.invitee_email, i.invitee_user_id, i.role, i.invite_code, "
                "i.status, i.created_at, i.expires_at FROM tbl_workspace_invites i "
                "LEFT JOIN tbl_wordspace w ON i.workspace_id = w.id "
                "WHERE (i.invitee_user_id = $1 OR LOWER(i.invitee_email) = NULLIF($2, '')) AND i.status = 'pending' "
                "ORDER BY i.created_at DESC",
    .sqlite = "SELECT " KORVI_INVITE_COLUMNS " FROM tbl_workspace_invites "
              "WHERE (invitee_user_id = ?1 OR LOWER(invitee_email) = NULLIF(?2, '')) AND status = 'pending' "
              "ORDER BY created_at DESC"};

// Only the invitee declines; a blocked invitation stays blocked, and one
// declined already is no row changed.
constexpr db::Statement kDecline{
    .postgres = "UPDATE tbl_workspace_invites SET status = 'declined' WHERE id = $1 "
                "AND status NOT IN ('blocked', 'declined') AND "
                "(invitee_user_id = $2 OR LOWER(invitee_email) = NULLIF($3, ''))",
    .sqlite = "UPDATE tbl_workspace_invites SET status = 'declined' WHERE id = ?1 "
              "AND status NOT IN ('blocked', 'declined') AND "
              "(invitee_user_id = ?2 OR LOWER(invitee_email) = NULLIF(?3, ''))"};

// The caller's invitations to a workspace (by id or name); the code is
// compared in the service, in constant time.
constexpr db::Statement kCodeCandidates{
    .postgres = "SELECT " KORVI_INVITE_COLUMNS " FROM tbl_workspace_invites "
                "WHERE (workspace_id = $1 OR workspace_name = $1) AND LOWER(invitee_email) = $2",
    .sqlite = "SELECT " KORVI_INVITE_COLUMNS " FROM tbl_workspace_invites "
              "WHERE (workspace_id = ?1 OR workspace_name = ?1) AND LOWER(invitee_email) = ?2"};
// The status guard protects an acceptance that lands between reading the row and this update: an
// accepted invitation keeps its status.
constexpr db::Statement kExpire{
    .postgres = "UPDATE tbl_workspace_invites SET status = 'expired' WHERE id = $1 AND status <> 'accepted'",
    .sqlite = "UPDATE tbl_workspace_invites SET status = 'expired' WHERE id = ? AND status <> 'accepted'"};

// Setting the same two flags again changes nothing, so this can run on each redemption.
constexpr db::Statement kActivateUser{
    .postgres = "UPDATE tbl_user_master SET is_active = true, is_verified = true WHERE id = $1",
    .sqlite = "UPDATE tbl_user_master SET is_active = 1, is_verified = 1 WHERE id = ?"};

// The acceptance itself: only a pending invitation turns, so that two
// redemptions or acceptances at once make one membership.
constexpr db::Statement kMarkAccepted{
    .postgres = "UPDATE tbl_workspace_invites SET status = 'accepted', invitee_user_id = $1 "
                "WHERE id = $2 AND status = 'pending'",
    .sqlite = "UPDATE tbl_workspace_invites SET status = 'accepted', invitee_user_id = ? "
              "WHERE id = ? AND status = 'pending'"};
// A conflict on the id refreshes the status alone; name, role and join time keep their stored
// values. The SQLite form is empty because this statement is only run against the cloud, and the
// local copy uses the two statements below.
constexpr db::Statement kInsertMember{
    .postgres = "INSERT INTO tbl_workspace_members (id, workspace_id, user_id, name, email, role, status, joined_at) "
                "VALUES ($1, $2, $3, $4, $5, $6, 'active', $7) ON CONFLICT (id) DO UPDATE SET status = 'active'",
    .sqlite = {}};
// The local copy of the cloud's member row: the upsert as an update, then
// the insert when no row changed (SQLite 3.15 has no upsert).
constexpr std::string_view kSqliteActivateMember = "UPDATE tbl_workspace_members SET status = 'active' WHERE id = ?";
// Takes its values in the same order as the cloud insert: id, workspace, user, name, email, role,
// join time.
constexpr std::string_view kSqliteInsertMember =
    "INSERT INTO tbl_workspace_members (id, workspace_id, user_id, name, email, role, status, joined_at) "
    "VALUES (?, ?, ?, ?, ?, ?, 'active', ?)";

// ---- Texts.

constexpr std::string_view kInvalidEmail = "Please enter a valid email address.";
constexpr std::string_view kCodeRequired = "Invite code is required.";
// Answers both a code that matches nothing and a matching invitation that is in time but neither
// pending nor accepted, so the reply does not tell the two apart.
constexpr std::string_view kInvalidCode = "Invalid invite code or email. Please verify and try again.";
// Used when the row was already accepted on reading, and when the accepting update finds that it
// is no longer pending.
constexpr std::string_view kAlreadyRedeemed = "This invite code has already been redeemed and access was granted.";
constexpr std::string_view kCodeExpired =
    "Invite code has expired (validity was 10 minutes). Please send a new invitation.";
constexpr std::string_view kInviteNotFound = "Invite not found.";

// One answer for a missing invitation, a missing workspace, somebody else's invitation and one no
// longer open, so the caller does not learn which it was.
AppError invite_not_found() { return AppError::not_found(std::string(kInviteNotFound)); }

// ---- Steps.

// Wrong codes per pending invitation (its id, code and expiry): the fifth
// turns it 'expired', so six digits cannot be walked through; a new code
// (resend, edit) starts a new count.
OtpFailureCounter& code_failures() {
    // One counter for the whole process, built at first use; each request has to count in the same
    // object for the limit to work.
    static OtpFailureCounter counter;
    return counter;
}

// Takes seconds since the epoch. The text is part of the key under which wrong codes are counted,
// so the same expiry must give the same text each time.
std::string expiry_text(std::int64_t expires_at) {
    return rfc3339_utc(SystemTime(std::chrono::seconds(expires_at)));
}

// The last second still counts: with expires_at 1000, a redemption at 1000 is in time and one at
// 1001 is not.
bool in_time(const WorkspaceInviteRow& row, std::int64_t now) { return now <= row.expires_at; }

// An invitation without a code matches nothing. For the input KV-123456 the bare form is 123456,
// so a stored code of either spelling is found.
bool code_matches(const WorkspaceInviteRow& row, std::string_view typed, std::string_view bare) {
    if (!row.invite_code) return false;
    // Both comparisons run before the results are joined; writing them directly into the or would
    // skip the second after a hit and make the time depend on which form matched.
    bool as_typed = constant_time_equals(*row.invite_code, typed);
    bool without_prefix = constant_time_equals(*row.invite_code, bare);
    return as_typed || without_prefix;
}

// The invitation the code opens: a pending one in time before one already
// accepted, before one out of time, before any other.
const WorkspaceInviteRow* matching_invite(const std::vector<WorkspaceInviteRow>& candidates, std::string_view typed,
                                          std::string_view bare, std::int64_t now) {
    // The lower rank wins. If one code fits an accepted invitation and a pending one out of time,
    // the ranks are 1 and 2, so the caller hears that the code was redeemed and not that it
    // expired. Rank 3 is left for rows in time with another status, such as declined.
    auto rank = [now](const WorkspaceInviteRow& r) {
        if (r.status == "pending" && in_time(r, now)) return 0;
        if (r.status == "accepted") return 1;
        return in_time(r, now) ? 3 : 2;
    };
    // Points into the candidates vector, so the result is valid only while that vector is neither
    // changed nor destroyed; null means no code matched.
    const WorkspaceInviteRow* best = nullptr;
    // The strict comparison keeps the earlier row when two have the same rank.
    for (const auto& r : candidates)
        if (code_matches(r, typed, bare) && (!best || rank(r) < rank(*best))) best = &r;
    return best;
}

// A wrong code counts against every pending invitation it was tried on.
Task<void> count_miss(const db::Store& store, const std::vector<WorkspaceInviteRow>& candidates,
                      std::int64_t now) {
    // Two open invitations for the same address and workspace each get one miss from a single
    // wrong code.
    for (const auto& r : candidates) {
        // Rows that could not be redeemed anyway are left out, so their counts do not grow.
        if (r.status != "pending" || !in_time(r, now) || !r.invite_code) continue;
        // A true result means that the limit is reached. A failed update is ignored, and the
        // caller still answers with the ordinary wrong-code message.
        if (code_failures().record_failure(r.id, *r.invite_code, expiry_text(r.expires_at), otp_now())) {
            auto p = db::params(r.id);
            co_await db::execute_ignoring_failure(store, kExpire, std::move(p));
        }
    }
}

// The user id decides first and the address is only the fallback. A caller without an address
// never matches by address, even if the invitation's own address is empty as well.
bool names_caller(const WorkspaceInviteRow& row, const Caller& caller) {
    if (row.invitee_user_id == caller.id) return true;
    std::string own = normalised_email(caller.email);
    return !own.empty() && normalised_email(row.invitee_email) == own;
}

// The invitee's active member row, written to the cloud and copied locally.
struct Membership {
    // Drawn once when the object is built; the cloud row and the local copy get the same id
    // because both are written from one object.
    std::string id = util::new_prefixed_id("mem_");
    std::string workspace_id;
    std::string user_id;
    std::string name;
    std::string email;
    std::string role;
    // Taken from now_millis(), while an invitation's expiry is compared with now_seconds(); the
    // two values must not be mixed.
    std::int64_t joined_at = now_millis();
};

// The address is a parameter because the callers differ: a redemption passes the address that was
// entered, an acceptance the one on the invitation.
Membership membership_of(const WorkspaceInviteRow& invite, std::string user_id, std::string email) {
    Membership m;
    m.workspace_id = invite.workspace_id;
    m.user_id = std::move(user_id);
    m.name = email.substr(0, email.find('@'));
    m.email = std::move(email);
    m.role = invite.role;
    return m;
}

Task<void> write_links(const db::Store& store, const std::vector<SqlParams>& links) {
    // The links are written one after another, and a failed one does not stop the next. They are
    // only read, so the same list can serve a second store.
    for (const SqlParams& link : links) co_await db::execute_ignoring_failure(store, kLinkUsers, link);
}

// The acceptance's rows beside the invitation on the cloud: the member row
// and the links from the inviter (and, for a redemption, back), then their
// local copies. Every outcome is ignored.
Task<void> write_cloud_membership(const db::AppState& state, const db::Store& cloud, const Membership& m,
                                  const WorkspaceInviteRow& invite, std::vector<SqlParams> links) {
    // The invitation is already marked accepted when this runs, so nothing here may undo the
    // acceptance. The function holds references across its waits, so a caller has to await it
    // directly while its own objects are alive.
    auto member = db::params(m.id, m.workspace_id, m.user_id, m.name, m.email, m.role, m.joined_at);
    co_await db::execute_ignoring_failure(cloud, kInsertMember, std::move(member));
    co_await write_links(cloud, links);

    db::Store local(state.sqlite_pool);
    auto mark = db::params(m.user_id, invite.id);
    // Brings the local invitation into line with the cloud; if that fails, the member row and the
    // links are still tried.
    co_await db::execute_ignoring_failure(local, detail::kCopyAcceptance, std::move(mark));
    // Captures the membership by value, so the transaction works on its own copy.
    auto copy_member = [m](db::SqliteConnection& c) {
        auto by_id = db::params(m.id);
        // The insert runs only when no row has this id. Update and insert share one transaction,
        // so they take effect together or not at all.
        if (c.query(kSqliteActivateMember, by_id).rows_affected() > 0) return;
        auto row = db::params(m.id, m.workspace_id, m.user_id, m.name, m.email, m.role, m.joined_at);
        c.query(kSqliteInsertMember, row);
    };
    // The local copy is optional: an AppError is dropped and the links are still written. Other
    // exceptions pass on to the caller.
    try {
        co_await state.sqlite_pool.transaction(copy_member);
    } catch (const AppError&) {
    }
    co_await write_links(local, links);
}

// The invitation as stored, for a caller who already accepted it.
Task<std::optional<WorkspaceInviteRow>> accepted_by(const db::Store& store, const Caller& caller,
                                                    const std::string& id) {
    auto p = db::params(id);
    auto row = co_await store.fetch_optional<WorkspaceInviteRow>(detail::kSelectInviteById, std::move(p));
    // Both conditions are needed: an invitation accepted by another user must not be shown to this
    // caller as their own.
    if (row && row->status == "accepted" && row->invitee_user_id == caller.id) co_return row;
    co_return std::nullopt;
}

}  // namespace

Task<std::vector<WorkspaceInviteRow>> list_my_invites(const db::AppState& state, const Caller& caller) {
    db::Store store = co_await db::Store::from(state);
    // The query lowers only the stored address, so the caller's has to be normalised before it is
    // passed in.
    auto p = db::params(caller.id, normalised_email(caller.email));
    // The status alone selects the rows; a pending invitation past its expiry stays in the list
    // until something changes its status.
    co_return co_await store.fetch_all<WorkspaceInviteRow>(kListMine, std::move(p));
}

// The statement is a constant with static lifetime, so the reference stays valid for the whole
// run.
const db::Statement& my_invites_statement() { return kListMine; }

Task<bool> decline_invite(const db::AppState& state, const Caller& caller, const std::string& invite_id) {
    db::Store store = co_await db::Store::from(state);
    SqlParams p = db::params(invite_id, caller.id, normalised_email(caller.email));
    // The main store's row count is the answer, and its failure reaches the caller. The parameters
    // are not moved here because the local copy may need them.
    std::int64_t declined = co_await store.execute(kDecline, p);
    if (store.is_cloud()) {
        db::Store local(state.sqlite_pool);
        // Repeats the decline on the local copy under the same conditions; neither a failure nor
        // its row count affects the result.
        co_await db::execute_ignoring_failure(local, kDecline, std::move(p));
    }
    // False covers an unknown id, an invitation that is not the caller's, and one already blocked
    // or declined.
    co_return declined > 0;
}

Task<InviteResult> validate_invite_code(const db::AppState& state, const Caller& caller,
                                        const models::ValidateInviteCodeDto& dto) {
    std::string email = normalised_email(dto.invitee_email);
    // Only the presence of an @ is checked; an address that belongs to no invitation simply finds
    // no candidates later.
    if (email.find('@') == std::string::npos) throw bad_request(kInvalidEmail);
    // Trimming and upper case make " kv-123456 " and "KV-123456" the same input.
    std::string typed = util::to_upper(util::trim_white_space(dto.invite_code));
    if (typed.empty()) throw bad_request(kCodeRequired);
    // A view into typed, which therefore must not change from here on. The loop removes repeated
    // prefixes too, so KV-KV-123456 also becomes 123456.
    std::string_view bare = typed;
    while (bare.starts_with("KV-")) bare.remove_prefix(3);

    db::Store store = co_await db::Store::from(state);
    // Kept as a named value because the same lookup may run a second time on the cloud.
    SqlParams by_key = db::params(dto.workspace_id, email);
    std::vector<WorkspaceInviteRow> candidates = co_await store.fetch_all<WorkspaceInviteRow>(kCodeCandidates, by_key);
    // The store that holds the invitation: on the local store, a cloud
    // database connected meanwhile may hold it instead.
    db::Store holder = store;
    // The cloud is asked only when the local store has no candidate at all; a local invitation
    // with a different code does not lead there.
    if (candidates.empty() && !store.is_cloud()) {
        if (auto pool = co_await db::get_cloud_pool(state)) {
            db::Store cloud(*pool);
            try {
                candidates = co_await cloud.fetch_all<WorkspaceInviteRow>(kCodeCandidates, by_key);
                // Set only after the query succeeded. If it throws, the local store stays the
                // holder, the list stays empty and the caller gets the wrong-code answer.
                holder = cloud;
            } catch (const AppError&) {
            }
        }
    }

    // Read once, so that ranking, counting misses and the expiry check agree even if a second
    // passes between them.
    const std::int64_t now = now_seconds();
    const WorkspaceInviteRow* found = matching_invite(candidates, typed, bare, now);
    if (!found) {
        // Uses the holder, since an invitation that reaches the limit has to be expired in the
        // database it was read from.
        co_await count_miss(holder, candidates, now);
        throw bad_request(kInvalidCode);
    }
    // A copy of its own, so the steps below do not depend on the candidates vector.
    WorkspaceInviteRow invite = *found;
    bool workspace_there = co_await workspace_access::workspace_exists(holder, invite.workspace_id);
    if (!workspace_there) throw invite_not_found();
    // Tested before the expiry, so a redeemed code that has since run out is still reported as
    // redeemed.
    if (invite.status == "accepted") throw bad_request(kAlreadyRedeemed);
    if (!in_time(invite, now)) {
        auto p = db::params(invite.id);
        // Stores the expiry so that the status shows it from now on. The caller gets the expiry
        // message whether or not this write succeeds.
        co_await db::execute_ignoring_failure(holder, kExpire, std::move(p));
        throw bad_request(kCodeExpired);
    }
    // What remains here is in time but neither pending nor accepted, for example declined.
    if (invite.status != "pending") throw bad_request(kInvalidCode);

    // The invitee is the caller, whose account exists: it is only confirmed.
    auto activate = db::params(caller.id);
    co_await db::execute_ignoring_failure(store, kActivateUser, std::move(activate));
    auto mark = db::params(caller.id, invite.id);
    // This row count decides the redemption. If two requests both read the invitation as pending,
    // the first update changes one row and the second none. Unlike the writes around it, a failure
    // here is not ignored.
    std::int64_t marked = co_await holder.execute(kMarkAccepted, std::move(mark));
    // Stops the losing request before it writes any link or member row.
    if (marked == 0) throw bad_request(kAlreadyRedeemed);

    // Both ids are drawn here, once, so that the copies in the other store carry the same ids as
    // the rows written first.
    std::string to_invitee = util::new_uuid_v4();
    std::string to_inviter = util::new_uuid_v4();
    // One link in each direction: from the inviter to the caller and from the caller to the
    // inviter.
    std::vector<SqlParams> links{db::params(to_invitee, invite.inviter_user_id, caller.id),
                                 db::params(to_inviter, caller.id, invite.inviter_user_id)};
    // A cloud store is also the holder, because the search above changes the holder only when the
    // main store is local.
    if (store.is_cloud()) {
        Membership m = membership_of(invite, caller.id, email);
        co_await write_cloud_membership(state, store, m, invite, std::move(links));
        co_return InviteResult{.success = true,
                               .is_registered = true,
                               .message = "Invite code accepted! You have been granted access to workspace '" +
                                          invite.workspace_name + "'.",
                               .invite_id = invite.id,
                               .invite_code = dto.invite_code,
                               .expires_at = invite.expires_at};
    }

    // The local rows are written first; the cloud copy is queued afterwards and the answer does
    // not depend on it.
    co_await write_links(store, links);
    if (auto pool = co_await db::get_cloud_pool(state)) {
        std::optional<models::UserRow> inviter;
        // The inviter's account is extra data for the copy: if the lookup fails it stays empty and
        // the copy is queued all the same.
        try {
            inviter = co_await user_service::find_account_by_id(store, invite.inviter_user_id);
        } catch (const AppError&) {
        }
        detail::RedeemCopy copy{.invitee_user_id = caller.id,
                                .invitee_email = email,
                                .invite_id = invite.id,
                                .mapping_to_invitee = to_invitee,
                                .mapping_to_inviter = to_inviter,
                                .inviter_user_id = invite.inviter_user_id,
                                .inviter = std::move(inviter)};
        // The queued copy gets this coroutine's executor, along with a pool and values that are
        // moved in and so do not depend on this frame.
        auto executor = co_await boost::asio::this_coro::executor;
        detail::queue_redeem_copy(state, executor, std::move(*pool), std::move(copy));
    }
    // This branch returns the code trimmed and in upper case, while the cloud branch returns it as
    // it was sent; is_registered differs as well.
    co_return InviteResult{.success = true,
                           .is_registered = false,
                           .message = "Code verified successfully! Workspace access permission has been granted to " +
                                      email + ".",
                           .invite_id = invite.id,
                           .invite_code = typed,
                           .expires_at = invite.expires_at};
}

Task<WorkspaceInviteRow> accept_invite(const db::AppState& state, const Caller& caller,
                                       const std::string& invite_id) {
    db::Store store = co_await db::Store::from(state);
    auto by_id = db::params(invite_id);
    auto found = co_await store.fetch_optional<WorkspaceInviteRow>(detail::kSelectInviteById, std::move(by_id));
    if (!found) throw invite_not_found();
    bool workspace_there = co_await workspace_access::workspace_exists(store, found->workspace_id);
    if (!workspace_there) throw invite_not_found();
    // Makes a repeated acceptance harmless: the caller gets the stored row again. It has to come
    // before the next check, which would refuse an invitation that is no longer pending.
    if (found->status == "accepted" && found->invitee_user_id == caller.id) co_return std::move(*found);
    if (!names_caller(*found, caller) || found->status != "pending" || !in_time(*found, now_seconds()))
        throw invite_not_found();
    // Found is emptied by the move, so the steps below use this constant copy, which still shows
    // the state before the acceptance.
    const WorkspaceInviteRow invite = std::move(*found);

    if (store.is_cloud()) {
        // Passes the inviter's id and address as the invitation holds them, ahead of the link that
        // refers to that id; a failure does not stop the acceptance.
        auto inviter = db::params(invite.inviter_user_id, invite.inviter_email);
        co_await db::execute_ignoring_failure(store, detail::kEnsureInviter, std::move(inviter));
    }
    auto mark = db::params(caller.id, invite.id);
    // As with a redemption, the condition on the pending status lets only one of several
    // simultaneous requests change the row.
    std::int64_t marked = co_await store.execute(kMarkAccepted, std::move(mark));
    if (marked == 0) {
        // Another acceptance came first: the caller's is answered as stored.
        auto stored = co_await accepted_by(store, caller, invite.id);
        // Nothing comes back when another user took the invitation or when it was, say, declined
        // in the meantime.
        if (!stored) throw invite_not_found();
        co_return std::move(*stored);
    }

    std::string to_member = util::new_uuid_v4();
    if (store.is_cloud()) {
        Membership m = membership_of(invite, caller.id, invite.invitee_email);
        // The cloud acceptance writes only the link from the inviter to the caller; the local
        // branch below writes both directions.
        std::vector<SqlParams> links{db::params(to_member, invite.inviter_user_id, caller.id)};
        co_await write_cloud_membership(state, store, m, invite, std::move(links));
        // Published after the writes have been attempted, so a listener that reloads on the event
        // can find the new member.
        db::publish_workspace_event(state, invite.workspace_id, "members_updated");
        db::publish_workspace_event(state, invite.workspace_id, "collections_updated");
    } else {
        std::string to_inviter = util::new_uuid_v4();
        std::vector<SqlParams> links{db::params(to_member, invite.inviter_user_id, caller.id),
                                     db::params(to_inviter, caller.id, invite.inviter_user_id)};
        co_await write_links(store, links);
        if (auto pool = co_await db::get_cloud_pool(state)) {
            // Carries the id of the link to the member, so both stores know that link by the same
            // id; the id of the link back is not passed on.
            detail::AcceptCopy copy{.member_user_id = caller.id,
                                    .invitee_email = invite.invitee_email,
                                    .invite_id = invite.id,
                                    .mapping_id = to_member,
                                    .inviter_user_id = invite.inviter_user_id};
            auto executor = co_await boost::asio::this_coro::executor;
            detail::queue_accept_copy(state, executor, std::move(*pool), std::move(copy));
        }
    }
    // Reads the row again because the copy held here predates the update; the answer then shows
    // the accepted status and the caller's user id.
    auto again = db::params(invite.id);
    co_return co_await store.fetch_one<WorkspaceInviteRow>(detail::kSelectInviteById, std::move(again));
}

}  // namespace korvi::service::workspace_service
