// Cloud copies of invitation, member and flag writes made on the local store
// while a cloud database was connected. They run one at a time on the mirror
// queue, so two copies of one row cannot overtake each other. A copy is best effort: each
// statement's failure is dropped and the next statement runs.
#include "service/workspace_internal.hpp"

#include "db/row_reader.hpp"
#include "error/app_error.hpp"

#include <utility>

namespace korvi::service::workspace_service::detail {
namespace {

using db::SqlParams;

// Leaves the SQLite text empty, so a statement built here has nothing to run on a local store and
// belongs on a store made from a PostgreSQL pool.
constexpr db::Statement cloud_only(std::string_view sql) { return db::Statement{.postgres = sql, .sqlite = {}}; }

// Addresses compare without regard to case. There is no ORDER BY, so if several accounts differ
// only in case, which one comes back is up to the database.
constexpr db::Statement kPgAccountIdByEmail =
    cloud_only("SELECT id FROM tbl_user_master WHERE LOWER(email) = LOWER($1) LIMIT 1");
// An account that already has this id stays exactly as it is. The conflict target covers the id
// only: a clash on another unique column still fails the statement.
constexpr db::Statement kPgEnsureInvitee = cloud_only(
    "INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified) "
    "VALUES ($1, 'Member', $2, '', true, true) ON CONFLICT (id) DO NOTHING");
// The NULL is the invite code, so $9 and $10 are the creation and expiry times. An invitation
// already in the cloud is left alone, so a late copy cannot turn an accepted one back to pending.
constexpr db::Statement kPgCopyMemberInvite = cloud_only(
    "INSERT INTO tbl_workspace_invites (" KORVI_INVITE_COLUMNS ") "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, NULL, 'pending', $9, $10) ON CONFLICT (id) DO NOTHING");
// Here the NULL stands in the invitee's user id instead, which shifts the binds: $7 is the role
// and $8 the code.
constexpr db::Statement kPgCopyCodeInvite = cloud_only(
    "INSERT INTO tbl_workspace_invites (" KORVI_INVITE_COLUMNS ") "
    "VALUES ($1, $2, $3, $4, $5, $6, NULL, $7, $8, 'pending', $9, $10) ON CONFLICT (id) DO NOTHING");

// The inviter as the local store has them, never their session token.
constexpr db::Statement kPgCopyInviter = cloud_only(
    "INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified, token) "
    "VALUES ($1, $2, $3, $4, $5, $6, NULL) ON CONFLICT (id) DO UPDATE SET is_active = EXCLUDED.is_active, "
    "is_verified = EXCLUDED.is_verified");
// For an existing id only the two flags change; the stored name, address and password stay.
constexpr db::Statement kPgEnsureRedeemer = cloud_only(
    "INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified) "
    "VALUES ($1, 'Invited Member', $2, '', TRUE, TRUE) ON CONFLICT (id) DO UPDATE SET is_active = TRUE, "
    "is_verified = TRUE");
// Matches by address, so it also reaches an account the cloud keeps under another id, which an
// upsert by id cannot.
constexpr db::Statement kPgActivateByEmail =
    cloud_only("UPDATE tbl_user_master SET is_active = TRUE, is_verified = TRUE WHERE LOWER(email) = LOWER($1)");
constexpr db::Statement kPgEnsureMember = cloud_only(
    "INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified) "
    "VALUES ($1, 'Member', $2, '', true, true) ON CONFLICT (id) DO UPDATE SET is_active = true, is_verified = true");

using boost::asio::any_io_executor;

// The task is a callable that makes the coroutine, so no copy work starts before the queue calls
// it.
void queue(const db::AppState& state, const any_io_executor& executor, std::string kind, std::string row_id,
           db::MirrorTask task) {
    state.mirror_queue.push(executor, std::move(kind), std::move(row_id), std::move(task));
}

// Parameters are taken by value, as in the other copy coroutines: the frame then owns them across
// each suspension, whatever happens to the caller's objects.
Task<void> copy_invitee_user(db::PgPool pool, std::string id, std::string email) {
    db::Store cloud(std::move(pool));
    auto p = db::params(std::move(id), std::move(email));
    co_await db::execute_ignoring_failure(cloud, kPgEnsureInvitee, std::move(p));
}

// Writes the accounts before the invitation that names them. The pool is copied into the store,
// not moved, because the invitee step below needs it again.
Task<void> copy_member_invite(db::PgPool pool, MemberInviteCopy c) {
    db::Store cloud(pool);
    // The cloud's own account for the address wins; without one, the local
    // account is copied first.
    std::optional<std::string> cloud_id;
    // A failed lookup ends like an empty one: cloud_id stays unset and the local account id is
    // used.
    try {
        auto p = db::params(c.invitee_email);
        cloud_id = co_await cloud.with_rows(kPgAccountIdByEmail, std::move(p), [](const auto& rows) {
            return rows.size() == 0 ? std::optional<std::string>() : db::get<std::string>(rows, 0, "id");
        });
    } catch (const AppError&) {
    }
    // Example: the local id is u2 and the cloud holds the address under u9. Nothing is inserted
    // here and the invitation is written with u9. With no cloud account, u2 is inserted and the
    // invitation carries u2.
    if (!cloud_id) co_await copy_invitee_user(pool, c.invitee_user_id, c.invitee_email);
    auto inviter = db::params(c.inviter_user_id, c.inviter_email);
    co_await db::execute_ignoring_failure(cloud, kEnsureInviter, std::move(inviter));
    auto invite = db::params(c.invite_id, c.workspace_id, c.workspace_name, c.inviter_user_id, c.inviter_email,
                             c.invitee_email, cloud_id.value_or(c.invitee_user_id), c.role, c.created_at,
                             c.expires_at);
    co_await db::execute_ignoring_failure(cloud, kPgCopyMemberInvite, std::move(invite));
}

// Unlike the member invitation, this one touches no account rows. A missing code is written as
// empty text, not as NULL.
Task<void> copy_code_invite(db::PgPool pool, models::WorkspaceInviteRow i) {
    db::Store cloud(std::move(pool));
    auto p = db::params(i.id, i.workspace_id, i.workspace_name, i.inviter_user_id, i.inviter_email, i.invitee_email,
                        i.role, i.invite_code.value_or(""), i.created_at, i.expires_at);
    co_await db::execute_ignoring_failure(cloud, kPgCopyCodeInvite, std::move(p));
}

// The user rows first: the mapping rows refer to both.
Task<void> copy_redeem(db::PgPool pool, RedeemCopy c) {
    db::Store cloud(std::move(pool));
    // Without an inviter row this step is skipped, and the links below are still attempted with
    // the inviter's id.
    if (c.inviter) {
        const models::UserRow& u = *c.inviter;
        // The password reaches the cloud only when the account is new there; on a conflict the
        // statement updates just the flags.
        auto p = db::params(u.id, u.first_name, u.email, u.password, u.is_active, u.is_verified);
        co_await db::execute_ignoring_failure(cloud, kPgCopyInviter, std::move(p));
    }
    auto invitee = db::params(c.invitee_user_id, c.invitee_email);
    co_await db::execute_ignoring_failure(cloud, kPgEnsureRedeemer, std::move(invitee));
    // Covers an invitee whose cloud account has the same address but a different id from the one
    // just ensured.
    auto by_email = db::params(c.invitee_email);
    co_await db::execute_ignoring_failure(cloud, kPgActivateByEmail, std::move(by_email));
    auto mark = db::params(c.invitee_user_id, c.invite_id);
    co_await db::execute_ignoring_failure(cloud, kCopyAcceptance, std::move(mark));
    // Two links, one per direction, each with its own mapping id: inviter to invitee, then invitee
    // to inviter.
    auto forward = db::params(c.mapping_to_invitee, c.inviter_user_id, c.invitee_user_id);
    co_await db::execute_ignoring_failure(cloud, kLinkUsers, std::move(forward));
    auto back = db::params(c.mapping_to_inviter, c.invitee_user_id, c.inviter_user_id);
    co_await db::execute_ignoring_failure(cloud, kLinkUsers, std::move(back));
}

// Accepting writes one link only, from inviter to member, where redeeming writes both directions.
Task<void> copy_accept(db::PgPool pool, AcceptCopy c) {
    db::Store cloud(std::move(pool));
    auto member = db::params(c.member_user_id, c.invitee_email);
    co_await db::execute_ignoring_failure(cloud, kPgEnsureMember, std::move(member));
    auto mark = db::params(c.member_user_id, c.invite_id);
    co_await db::execute_ignoring_failure(cloud, kCopyAcceptance, std::move(mark));
    auto link = db::params(c.mapping_id, c.inviter_user_id, c.member_user_id);
    co_await db::execute_ignoring_failure(cloud, kLinkUsers, std::move(link));
}

// The count of changed rows is ignored, whereas add_member treats zero on its direct cloud write
// as an error.
Task<void> copy_added_member(db::PgPool pool, models::WorkspaceMemberRow m) {
    db::Store cloud(std::move(pool));
    auto p = db::params(m.id, m.workspace_id, m.user_id, m.name, m.email, m.role, m.status, m.joined_at,
                        db::optional_text(m.feature_overrides));
    co_await db::execute_ignoring_failure(cloud, kPgUpsertMember, std::move(p));
}

// The values arrive already merged with the stored row, so fields the request left out are written
// again with their local values.
Task<void> copy_member_update(db::PgPool pool, MemberUpdateCopy m) {
    db::Store cloud(std::move(pool));
    auto p = db::params(m.name, m.role, m.status, db::optional_text(m.feature_overrides), m.id);
    co_await db::execute_ignoring_failure(cloud, kUpdateMember, std::move(p));
}

// A listed member may be a member row or an invitation under the same id, so both tables are
// tried. The binds are copied for the first delete and moved into the last.
Task<void> copy_member_removal(db::PgPool pool, std::string id, std::string workspace_id) {
    db::Store cloud(std::move(pool));
    auto p = db::params(std::move(id), std::move(workspace_id));
    co_await db::execute_ignoring_failure(cloud, kDeleteMember, p);
    co_await db::execute_ignoring_failure(cloud, kDeleteInvite, std::move(p));
}

Task<void> copy_flag(db::PgPool pool, FlagCopy f) {
    db::Store cloud(std::move(pool));
    // The flag is bound as a 64-bit integer, 1 for true and 0 for false.
    auto p = db::params(f.id, f.workspace_id, f.feature_key, std::int64_t{f.is_enabled ? 1 : 0}, f.updated_at);
    co_await db::execute_ignoring_failure(cloud, kPgUpsertFlag, std::move(p));
}

}  // namespace

// Awaited before a direct cloud write. Otherwise an older local change still in the queue could
// land afterwards and undo the newer one. An empty queue costs no suspension.
Task<void> after_queued_copies(const db::AppState& state) {
    if (state.mirror_queue.size() != 0) co_await state.mirror_queue.drained();
}

void queue_add_member_copy(const db::AppState& state, const any_io_executor& executor, db::PgPool pool,
                           models::WorkspaceMemberRow copy) {
    // Taken before the row is moved into the closure; reading the id afterwards would read a
    // moved-from string.
    std::string id = copy.id;
    // The closure is not mutable, so its captures are const and each call copies them into the
    // coroutine's parameters. The running copy therefore does not depend on the closure. The other
    // queue functions follow the same pattern.
    db::MirrorTask task = [pool = std::move(pool), copy = std::move(copy)] { return copy_added_member(pool, copy); };
    queue(state, executor, "add_member", std::move(id), std::move(task));
}

void queue_update_member_copy(const db::AppState& state, const any_io_executor& executor, db::PgPool pool,
                              MemberUpdateCopy copy) {
    std::string id = copy.id;
    db::MirrorTask task = [pool = std::move(pool), copy = std::move(copy)] { return copy_member_update(pool, copy); };
    queue(state, executor, "update_member", std::move(id), std::move(task));
}

void queue_remove_member_copy(const db::AppState& state, const any_io_executor& executor, db::PgPool pool,
                              std::string id, std::string workspace_id) {
    // The id is needed twice, as the queue's row id and as a bind of the deletes, hence the extra
    // copy.
    std::string row_id = id;
    db::MirrorTask task = [pool = std::move(pool), id = std::move(id), workspace_id = std::move(workspace_id)] {
        return copy_member_removal(pool, id, workspace_id);
    };
    queue(state, executor, "remove_member", std::move(row_id), std::move(task));
}

void queue_feature_flag_copy(const db::AppState& state, const any_io_executor& executor, db::PgPool pool,
                             FlagCopy copy) {
    std::string id = copy.id;
    db::MirrorTask task = [pool = std::move(pool), copy = std::move(copy)] { return copy_flag(pool, copy); };
    queue(state, executor, "feature_flag", std::move(id), std::move(task));
}

void queue_member_invite_copy(const db::AppState& state, const any_io_executor& executor, db::PgPool pool,
                              MemberInviteCopy copy) {
    // Queued under the invitation's id, not the invitee's.
    std::string id = copy.invite_id;
    db::MirrorTask task = [pool = std::move(pool), copy = std::move(copy)] { return copy_member_invite(pool, copy); };
    queue(state, executor, "member_invite", std::move(id), std::move(task));
}

void queue_code_invite_copy(const db::AppState& state, const any_io_executor& executor, db::PgPool pool,
                            models::WorkspaceInviteRow invite) {
    std::string id = invite.id;
    db::MirrorTask task = [pool = std::move(pool), invite = std::move(invite)] {
        return copy_code_invite(pool, invite);
    };
    queue(state, executor, "code_invite", std::move(id), std::move(task));
}

// An invitation copy queued earlier has finished by the time this runs, so the acceptance mark can
// find its row in the cloud.
void queue_redeem_copy(const db::AppState& state, const any_io_executor& executor, db::PgPool pool,
                       RedeemCopy copy) {
    std::string id = copy.invite_id;
    db::MirrorTask task = [pool = std::move(pool), copy = std::move(copy)] { return copy_redeem(pool, copy); };
    queue(state, executor, "redeem_invite", std::move(id), std::move(task));
}

void queue_accept_copy(const db::AppState& state, const any_io_executor& executor, db::PgPool pool,
                       AcceptCopy copy) {
    std::string id = copy.invite_id;
    db::MirrorTask task = [pool = std::move(pool), copy = std::move(copy)] { return copy_accept(pool, copy); };
    queue(state, executor, "accept_invite", std::move(id), std::move(task));
}

}  // namespace korvi::service::workspace_service::detail
