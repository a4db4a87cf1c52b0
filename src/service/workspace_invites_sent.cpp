// Invitations from the inviter's side: sending one, re-issuing its code
// (resend) and editing its address or role. A code invitation mails its code;
// an invitation of a registered user waits in their list.
#include "service/workspace_service.hpp"
#include "utils/ascii.hpp"

#include "error/app_error.hpp"
#include "service/otp.hpp"
#include "service/workspace_internal.hpp"
#include "service/workspace_invite_mail.hpp"
#include "utils/settings.hpp"
#include "utils/text.hpp"
#include "utils/uuid.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

namespace korvi::service::workspace_service {
namespace {

using db::SqlParams;
using models::InviteResult;
using models::WorkspaceInviteRow;
namespace access = workspace_access;
using access::Access;
using access::Need;
using detail::kCodeLifetimeSeconds;
using detail::now_seconds;
using detail::bad_request;

// ---- Statements: the PostgreSQL and the SQLite form of one step side by side.

// A placeholder for a workspace the store does not know yet (beside the
// inviter's); an existing row is never changed.
constexpr db::Statement kEnsureWorkspace{
    .postgres = "INSERT INTO tbl_wordspace (id, user_id, name, \"type\", is_active) "
                "VALUES ($1, $2, $3, 'Personal', true) ON CONFLICT (id) DO NOTHING",
    .sqlite = "INSERT OR IGNORE INTO tbl_wordspace (id, user_id, name, \"type\", is_active) "
              "VALUES (?, ?, ?, 'Personal', 1)"};

// The active account of the invited address.
constexpr db::Statement kActiveAccountByEmail{
    .postgres = "SELECT id, first_name, email FROM tbl_user_master WHERE LOWER(email) = LOWER($1) AND "
                "is_active = TRUE LIMIT 1",
    .sqlite = "SELECT id, first_name, email FROM tbl_user_master WHERE LOWER(email) = ? AND is_active = 1 LIMIT 1"};
// A cloud account copied into the local store.
constexpr db::Statement kCopyCloudAccount{
    .postgres = {},
    .sqlite = "INSERT OR IGNORE INTO tbl_user_master (id, first_name, email, is_active, is_verified) "
              "VALUES (?, ?, ?, 1, 1)"};

// The twelve columns bound in order (insert_params). The cloud forms keep
// their upserts; the id is new, so their conflict branch never runs.
constexpr db::Statement kInsertMemberInvite{
    .postgres = "INSERT INTO tbl_workspace_invites (" KORVI_INVITE_COLUMNS ") "
                "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12) ON CONFLICT (id) DO UPDATE SET "
                "role = EXCLUDED.role, status = 'pending', expires_at = EXCLUDED.expires_at",
    .sqlite = "INSERT INTO tbl_workspace_invites (" KORVI_INVITE_COLUMNS ") "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"};
// The conflict branch is the one difference from the member form: it would renew the code where
// the member form renews the role. SQLite shares one plain insert between both kinds, since all
// twelve columns are bound either way and the row itself tells the kinds apart.
constexpr db::Statement kInsertCodeInvite{
    .postgres = "INSERT INTO tbl_workspace_invites (" KORVI_INVITE_COLUMNS ") "
                "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12) ON CONFLICT (id) DO UPDATE SET "
                "invite_code = EXCLUDED.invite_code, status = 'pending', expires_at = EXCLUDED.expires_at",
    .sqlite = kInsertMemberInvite.sqlite};
// The local copy of a cloud invitation: the upsert as an update, then the
// insert when no row changed (SQLite 3.15 has no upsert).
constexpr std::string_view kSqliteRefreshMemberInvite =
    "UPDATE tbl_workspace_invites SET role = ?, status = 'pending', expires_at = ? WHERE id = ?";
// Takes its three binds in the same positions as the member form, with the code where that one has
// the role, so copy_invite_locally can pick either text and then check the affected rows in one
// place.
constexpr std::string_view kSqliteRefreshCodeInvite =
    "UPDATE tbl_workspace_invites SET invite_code = ?, status = 'pending', expires_at = ? WHERE id = ?";

// A new code, never over an accepted invitation (an acceptance may land
// between the lookup and the write). An edit to another address unbinds the
// invitation from the account it named.
constexpr db::Statement kReissue{
    .postgres = "UPDATE tbl_workspace_invites SET invite_code = $1, created_at = $2, expires_at = $3, "
                "status = 'pending' WHERE id = $4 AND status <> 'accepted'",
    .sqlite = "UPDATE tbl_workspace_invites SET invite_code = ?, created_at = ?, expires_at = ?, "
              "status = 'pending' WHERE id = ? AND status <> 'accepted'"};
// The right-hand sides of an UPDATE see the old row, so the CASE compares the stored address with
// the new one although the same statement overwrites it. The address is bound once and used three
// times, which is why the SQLite form numbers its placeholders; with plain "?" the six values
// would no longer line up. The comparison is exact, so a stored address in other letter case also
// counts as another one.
constexpr db::Statement kEdit{
    .postgres = "UPDATE tbl_workspace_invites SET invitee_user_id = CASE WHEN invitee_email = $1 THEN "
                "invitee_user_id ELSE NULL END, invitee_email = $1, role = $2, invite_code = $3, created_at = $4, "
                "expires_at = $5, status = 'pending' WHERE id = $6 AND status <> 'accepted'",
    .sqlite = "UPDATE tbl_workspace_invites SET invitee_user_id = CASE WHEN invitee_email = ?1 THEN "
              "invitee_user_id ELSE NULL END, invitee_email = ?1, role = ?2, invite_code = ?3, created_at = ?4, "
              "expires_at = ?5, status = 'pending' WHERE id = ?6 AND status <> 'accepted'"};

// ---- Texts.

constexpr std::string_view kInvalidInvitee = "Please enter a valid email address (e.g. name@example.com).";
// Answer to a bad address in an edit; sending uses the longer text with the example.
constexpr std::string_view kInvalidEmail = "Please enter a valid email address.";
constexpr std::string_view kOwnAddress = "You cannot invite your own email address to the workspace.";
constexpr std::string_view kInvalidWorkspaceName = "Please enter a valid workspace name.";
// Reached on the local path alone, once no account was found for the address, because a member
// invitation needs no mail.
constexpr std::string_view kOffline =
    "No internet connection. Internet connection is required to send the invite code via email. Please check your "
    "internet connection.";

// ---- Steps.

// One "@" with text on both sides and a "." after it, and no white space or
// control character anywhere (the address is already trimmed).
bool is_invitable(std::string_view address) {
    auto at = address.find('@');
    if (at == std::string_view::npos || at == 0 || address.find('@', at + 1) != std::string_view::npos) return false;
    // If the "@" is the last character, at + 1 equals the length, for which substr gives an empty
    // view instead of throwing; the missing "." then refuses the address. "a@b" fails the same
    // way.
    std::string_view domain = address.substr(at + 1);
    return domain.find('.') != std::string_view::npos && !util::contains_white_space(address) &&
           !util::contains_control(address);
}

// Roles that make a manager of the workspace.
bool is_manager_role(std::string_view role) { return role == "Admin" || role == "Owner"; }

// What an invitation needs of a registered user: the id to bind it to, the name for the answer and
// the address for a local copy.
struct Account {
    std::string id;
    std::string first_name;
    std::string email;
};

Task<std::optional<Account>> active_account(const db::Store& store, const std::string& address) {
    auto p = db::params(address);
    // Both returns spell out the optional type because a lambda with a deduced result needs the
    // same type on each path. The columns are copied into strings, so the account does not depend
    // on the result rows.
    co_return co_await store.with_rows(kActiveAccountByEmail, std::move(p), [](const auto& rows) {
        if (rows.size() == 0) return std::optional<Account>();
        return std::optional<Account>(Account{db::get<std::string>(rows, 0, "id"),
                                              db::get<std::string>(rows, 0, "first_name"),
                                              db::get<std::string>(rows, 0, "email")});
    });
}

// On the cloud a failed lookup counts as no account.
Task<std::optional<Account>> active_account_or_none(const db::Store& store, const std::string& address) {
    // The fallback turns a database error into a code invitation, which works without knowing the
    // account. Exceptions other than AppError still pass through.
    try {
        co_return co_await active_account(store, address);
    } catch (const AppError&) {
        co_return std::nullopt;
    }
}

// Values are bound by position, so this order has to stay that of KORVI_INVITE_COLUMNS; a column
// added there needs its value here and a placeholder in each insert. The account and the code are
// optional, and each kind of invitation fills one of them.
SqlParams insert_params(const WorkspaceInviteRow& r) {
    return db::params(r.id, r.workspace_id, r.workspace_name, r.inviter_user_id, r.inviter_email, r.invitee_email,
                      db::optional_text(r.invitee_user_id), r.role, db::optional_text(r.invite_code), r.status, r.created_at,
                      r.expires_at);
}

// The local copy of an invitation written to the cloud; its failure is ignored.
Task<void> copy_invite_locally(const db::SqlitePool& pool, WorkspaceInviteRow row) {
    // The job takes the row over by move, so it owns every text it binds while the transaction
    // runs.
    auto job = [row = std::move(row)](db::SqliteConnection& c) {
        // The presence of a code decides the kind of invitation; make_member_invite leaves it
        // empty.
        const bool code = row.invite_code.has_value();
        SqlParams refresh = code ? db::params(*row.invite_code, row.expires_at, row.id)
                                 : db::params(row.role, row.expires_at, row.id);
        // A row with this id is refreshed in place. With an id the local store has not seen, the
        // update changes 0 rows and the insert adds the full row within the same transaction.
        if (c.query(code ? kSqliteRefreshCodeInvite : kSqliteRefreshMemberInvite, refresh).rows_affected() == 0)
            c.query(kInsertMemberInvite.sqlite, insert_params(row));
    };
    try {
        co_await pool.transaction(job);
    } catch (const AppError&) {
    }
}

// The inviter goes before the workspace because the workspace row carries the inviter's id.
// Failures are ignored in both steps, so the insert of the invitation that follows decides whether
// sending succeeds.
Task<void> ensure_placeholders(const db::Store& store, const Caller& caller,
                               const models::SendWorkspaceInviteDto& dto) {
    auto inviter = db::params(caller.id, caller.email);
    co_await db::execute_ignoring_failure(store, detail::kEnsureInviter, std::move(inviter));
    // A workspace created here belongs to the caller, which is why send_invite turns fixed
    // workspace ids away before the request gets this far.
    auto workspace = db::params(dto.workspace_id, caller.id, dto.workspace_name);
    co_await db::execute_ignoring_failure(store, kEnsureWorkspace, std::move(workspace));
}

// Builds the part both kinds share. The row is not ready to store until make_member_invite or
// make_code_invite has set its expiry and its account or code.
WorkspaceInviteRow new_invite(const Caller& caller, const models::SendWorkspaceInviteDto& dto, std::string invitee) {
    WorkspaceInviteRow row;
    row.id = util::new_uuid_v4();
    row.workspace_id = dto.workspace_id;
    row.workspace_name = dto.workspace_name;
    row.inviter_user_id = caller.id;
    row.inviter_email = caller.email;
    row.invitee_email = std::move(invitee);
    row.role = dto.role;
    row.status = "pending";
    // Unix seconds, while member rows hold milliseconds: the member list multiplies this by 1000
    // to sort both together, so 1700000000 becomes 1700000000000. The expiry is counted from this
    // value and not from a second reading of the clock.
    row.created_at = now_seconds();
    return row;
}

InviteResult member_invite_result(const WorkspaceInviteRow& row, const Account& account) {
    // A blank first name would leave empty brackets in the message, so the address stands in for
    // it. The views point into row and account, which both outlive the message being built.
    std::string_view shown = util::is_blank(account.first_name) ? std::string_view(row.invitee_email)
                                                                : std::string_view(account.first_name);
    return InviteResult{.success = true,
                        .is_registered = true,
                        .message = "Invitation sent to registered member (" + std::string(shown) +
                                   "). They can accept it directly from their in-app notifications.",
                        .invite_id = row.id,
                        .invite_code = std::nullopt,
                        .expires_at = row.expires_at};
}

// The ten minutes are written into the text and do not follow kCodeLifetimeSeconds, so a change of
// the constant has to be made here too. The code goes back to the inviter as well as into the
// mail.
InviteResult code_invite_result(const WorkspaceInviteRow& row) {
    return InviteResult{.success = true,
                        .is_registered = false,
                        .message = "10-minute invite code has been sent to " + row.invitee_email +
                                   ". The code will expire in 10 minutes.",
                        .invite_id = row.id,
                        .invite_code = row.invite_code,
                        .expires_at = row.expires_at};
}

// Call this before insert_params, which copies the row's values. The code stays unset, and
// copy_invite_locally relies on that.
void make_member_invite(WorkspaceInviteRow& row, const Account& account) {
    row.invitee_user_id = account.id;
    row.expires_at = row.created_at + detail::kMemberInviteLifetimeSeconds;
}

void make_code_invite(WorkspaceInviteRow& row) {
    row.invite_code = new_otp_code();
    row.expires_at = row.created_at + kCodeLifetimeSeconds;
}

// Needs a row that went through make_code_invite, because the code is dereferenced without a
// check.
Task<void> mail_code(mail::Form form, const WorkspaceInviteRow& row) {
    config::AppConfig config = co_await util::load_config();
    email::MailRequest message = mail::invitation(form, row.invitee_email, row.inviter_email, row.workspace_name,
                                                  *row.invite_code);
    // Delivery is started on the request's executor and not awaited, so the answer to the inviter
    // does not report how the delivery went.
    auto executor = co_await boost::asio::this_coro::executor;
    mail::spawn_delivery(executor, std::move(message), std::move(config.email), mail::kInvitationNotice);
}

// The cloud insert is the step that counts: if it throws, neither the local copy nor the mail
// happens. Mailing comes last so that no code is sent out for an invitation that was not stored.
Task<InviteResult> send_on_cloud(const db::AppState& state, const db::Store& cloud, const Caller& caller,
                                 const models::SendWorkspaceInviteDto& dto, std::string invitee) {
    co_await ensure_placeholders(cloud, caller, dto);
    std::optional<Account> account = co_await active_account_or_none(cloud, invitee);
    // The lookup has to come before this line, since the address is moved into the row here; later
    // steps read it from row.invitee_email.
    WorkspaceInviteRow row = new_invite(caller, dto, std::move(invitee));
    if (account) {
        make_member_invite(row, *account);
        SqlParams p = insert_params(row);
        co_await cloud.execute(kInsertMemberInvite, std::move(p));
        co_await copy_invite_locally(state.sqlite_pool, row);
        co_return member_invite_result(row, *account);
    }
    make_code_invite(row);
    SqlParams p = insert_params(row);
    co_await cloud.execute(kInsertCodeInvite, std::move(p));
    co_await copy_invite_locally(state.sqlite_pool, row);
    co_await mail_code(mail::Form::cloud, row);
    co_return code_invite_result(row);
}

Task<InviteResult> send_on_local(const db::AppState& state, const db::Store& local, const Caller& caller,
                                 const models::SendWorkspaceInviteDto& dto, std::string invitee) {
    // A failed lookup in the local store ends the request, whereas the cloud lookup below may fail
    // and then leaves the address unknown.
    std::optional<Account> account = co_await active_account(local, invitee);
    if (!account) {
        // A cloud database connected meanwhile may know the address.
        if (auto pool = co_await db::get_cloud_pool(state)) {
            db::Store cloud(*pool);
            account = co_await active_account_or_none(cloud, invitee);
            if (account) {
                // The copy is marked active, so a later local lookup of this address can find it.
                // This invitation goes on with the account in hand even if the copy fails.
                auto p = db::params(account->id, account->first_name, account->email);
                co_await db::execute_ignoring_failure(local, kCopyCloudAccount, std::move(p));
            }
        }
    }
    co_await ensure_placeholders(local, caller, dto);
    WorkspaceInviteRow row = new_invite(caller, dto, std::move(invitee));
    auto executor = co_await boost::asio::this_coro::executor;
    if (account) {
        make_member_invite(row, *account);
        SqlParams p = insert_params(row);
        co_await local.execute(kInsertMemberInvite, std::move(p));
        if (auto pool = co_await db::get_cloud_pool(state)) {
            // Takes its own copy of every value, because row is still needed for the answer below.
            // Without a cloud pool the invitation simply stays in the local store and the result
            // is the same.
            detail::MemberInviteCopy copy{.invitee_email = row.invitee_email,
                                          .invitee_user_id = account->id,
                                          .inviter_user_id = row.inviter_user_id,
                                          .inviter_email = row.inviter_email,
                                          .invite_id = row.id,
                                          .workspace_id = row.workspace_id,
                                          .workspace_name = row.workspace_name,
                                          .role = row.role,
                                          .created_at = row.created_at,
                                          .expires_at = row.expires_at};
            detail::queue_member_invite_copy(state, executor, std::move(*pool), std::move(copy));
        }
        co_return member_invite_result(row, *account);
    }
    // Checked after the member branch, which sends no mail, and before the code is made, so an
    // offline request stores no invitation.
    if (dto.is_online == false) throw bad_request(kOffline);
    make_code_invite(row);
    SqlParams p = insert_params(row);
    co_await local.execute(kInsertCodeInvite, std::move(p));
    co_await mail_code(mail::Form::local, row);
    // The row is passed on without a move because the result is built from it afterwards.
    if (auto pool = co_await db::get_cloud_pool(state)) detail::queue_code_invite_copy(state, executor, *pool, row);
    co_return code_invite_result(row);
}

// An invitation the caller may re-issue: its inviter while a member of its
// workspace, or a manager there. Below member it does not exist for them.
struct Reissuable {
    WorkspaceInviteRow row;
    // Kept with the row so that update_invite can judge a manager role by the same access level
    // without asking the store again.
    Access access;
};

// Access is taken from the workspace of the stored row, not from the request. An inviter who has
// left the workspace fails the member check, a member who is the inviter passes, and any other
// member also needs manager access. A missing invitation and one the caller may not see get the
// same text.
Task<Reissuable> reissuable_invite(const db::Store& store, const Caller& caller, const std::string& id,
                                   std::string_view not_found) {
    auto p = db::params(id);
    auto row = co_await store.fetch_optional<WorkspaceInviteRow>(detail::kSelectInviteById, std::move(p));
    if (!row) throw AppError::not_found(std::string(not_found));
    Access level = co_await access::access_of(store, caller, row->workspace_id);
    access::require(level, Need::member, AppError::not_found(std::string(not_found)));
    if (row->inviter_user_id != caller.id) access::require(level, Need::manage, AppError::not_found(""));
    co_return Reissuable{std::move(*row), level};
}

// Members are initialised in the order they are declared, so created_at must stay above
// expires_at, which is computed from it. Declaring a NewCode is enough to draw a code and fix its
// times.
struct NewCode {
    std::string code = new_otp_code();
    std::int64_t created_at = now_seconds();
    std::int64_t expires_at = created_at + kCodeLifetimeSeconds;
};

// The write on the request's store and, on the cloud, its local twin (whose
// outcome does not matter). False when the invitation was accepted meanwhile.
Task<bool> write_reissue(const db::AppState& state, const db::Store& store, const db::Statement& statement,
                         const SqlParams& p) {
    // Both reissue statements skip accepted rows in their WHERE clause, so the check and the write
    // are one step and a count of 0 means nothing was changed. Returning at once keeps the local
    // twin untouched as well.
    std::int64_t changed = co_await store.execute(statement, p);
    if (changed == 0) co_return false;
    if (store.is_cloud()) {
        db::Store local(state.sqlite_pool);
        // The same parameters serve both stores, so the PostgreSQL and SQLite forms of a statement
        // passed here must number their binds alike.
        co_await db::execute_ignoring_failure(local, statement, p);
    }
    co_return true;
}

}  // namespace

namespace detail {

// Rounds down to whole seconds, so 12.9 gives 12. Reads the same clock as now_millis, which keeps
// invitation times and join times comparable.
std::int64_t now_seconds() {
    return std::chrono::floor<std::chrono::seconds>(otp_now()).time_since_epoch().count();
}

std::int64_t now_millis() {
    return std::chrono::floor<std::chrono::milliseconds>(otp_now()).time_since_epoch().count();
}

std::string normalised_email(std::string_view email) { return util::to_lower(util::trim_white_space(email)); }

}  // namespace detail

// The checks on the input run before the store is opened, so a bad request costs no query. Access
// comes next, and the invitation is written last, by exactly one of the two send functions.
Task<InviteResult> send_invite(const db::AppState& state, const Caller& caller,
                               const models::SendWorkspaceInviteDto& dto) {
    std::string invitee = detail::normalised_email(dto.invitee_email);
    if (!is_invitable(invitee)) throw bad_request(kInvalidInvitee);
    std::string own = detail::normalised_email(caller.email);
    if (!own.empty() && own == invitee) throw bad_request(kOwnAddress);
    // The name goes into the mail's subject line.
    if (util::has_line_break(dto.workspace_name)) throw bad_request(kInvalidWorkspaceName);

    db::Store store = co_await db::Store::from(state);
    // An existing workspace needs a member; a missing one becomes the caller's,
    // unless its id is a fixed one: nobody invites their way into owning it.
    Access level = co_await access::require_target(store, caller, dto.workspace_id, Need::change);
    if (level == Access::none && access::is_fixed_workspace(dto.workspace_id))
        throw AppError::forbidden(std::string(access::kNoAccess));
    // Handing out Admin or Owner takes a manager, while other roles need no more than the change
    // access asked for above. A workspace that does not exist yet is left out, as the caller is
    // about to become its owner.
    if (level != Access::none && is_manager_role(dto.role))
        access::require(level, Need::manage, AppError::forbidden(std::string(access::kNoAccess)));
    if (store.is_cloud()) co_return co_await send_on_cloud(state, store, caller, dto, std::move(invitee));
    co_return co_await send_on_local(state, store, caller, dto, std::move(invitee));
}

Task<InviteResult> resend_invite(const db::AppState& state, const Caller& caller, const std::string& invite_id) {
    db::Store store = co_await db::Store::from(state);
    Reissuable found = co_await reissuable_invite(store, caller, invite_id, "Invitation record not found.");
    constexpr std::string_view kAccepted = "This invitation has already been accepted.";
    // Saves a write for an invitation known to be accepted; the same answer further down covers
    // one accepted after this read.
    if (found.row.status == "accepted") throw bad_request(kAccepted);

    NewCode next;
    // Bound in the order of kReissue. That statement replaces the creation time too, so a resent
    // invitation moves to a later place in the member list, and one that waited for a registered
    // user now expires with the code.
    SqlParams p = db::params(next.code, next.created_at, next.expires_at, found.row.id);
    bool written = co_await write_reissue(state, store, kReissue, p);
    if (!written) throw bad_request(kAccepted);

    config::AppConfig config = co_await util::load_config();
    const bool cloud = store.is_cloud();
    email::MailRequest message = mail::resent_code(cloud ? mail::Form::cloud : mail::Form::local,
                                                   found.row.invitee_email, found.row.workspace_name, next.code);
    auto executor = co_await boost::asio::this_coro::executor;
    mail::spawn_delivery(executor, std::move(message), std::move(config.email),
                         cloud ? mail::kQuiet : mail::kResendNotice);
    // Reported as not registered even if the stored row names an account, since the invitation now
    // carries a mailed code.
    co_return InviteResult{.success = true,
                           .is_registered = false,
                           .message = "A new 10-minute code has been dispatched to " + found.row.invitee_email + ".",
                           .invite_id = found.row.id,
                           .invite_code = next.code,
                           .expires_at = next.expires_at};
}

// Every edit draws a new code, even one that changes just the role: the old code is overwritten
// and the new one goes to the address that results from the edit.
Task<InviteResult> update_invite(const db::AppState& state, const Caller& caller,
                                 const models::UpdateInviteHttpDto& dto) {
    db::Store store = co_await db::Store::from(state);
    Reissuable found = co_await reissuable_invite(store, caller, dto.effective_invite_id(), "Invitation not found.");
    constexpr std::string_view kAccepted = "Accepted invitations cannot be edited. Please manage the member directly.";
    if (found.row.status == "accepted") throw bad_request(kAccepted);

    // Without a new address the stored text is used unchanged, so the CASE in kEdit finds it equal
    // and keeps the bound account.
    std::string email = found.row.invitee_email;
    if (auto given = dto.effective_new_email()) {
        email = detail::normalised_email(*given);
        if (!is_invitable(email)) throw bad_request(kInvalidEmail);
    }
    std::string role = dto.effective_new_role().value_or(found.row.role);
    // The role may come from the stored row, so editing just the address of an Admin invitation
    // needs a manager too, even for the member who sent it.
    if (is_manager_role(role)) access::require(found.access, Need::manage, AppError::not_found(""));

    NewCode next;
    // Six values for kEdit, with the address bound once although the statement uses it in several
    // places.
    SqlParams p = db::params(email, role, next.code, next.created_at, next.expires_at, found.row.id);
    bool written = co_await write_reissue(state, store, kEdit, p);
    if (!written) throw bad_request(kAccepted);

    config::AppConfig config = co_await util::load_config();
    email::MailRequest message = mail::updated_invitation(email, found.row.workspace_name, role, next.code);
    auto executor = co_await boost::asio::this_coro::executor;
    mail::spawn_delivery(executor, std::move(message), std::move(config.email), mail::kUpdateNotice);
    std::string text = store.is_cloud() ? "Updated invitation dispatched to " + email + "."
                                        : "Invitation updated! New 10-minute code dispatched to " + email + ".";
    co_return InviteResult{.success = true,
                           .is_registered = false,
                           .message = std::move(text),
                           .invite_id = found.row.id,
                           .invite_code = next.code,
                           .expires_at = next.expires_at};
}

}  // namespace korvi::service::workspace_service
