#pragma once

// What the workspace service files share among themselves: the invitation
// statements several operations run, the clock of invitation times, and the
// cloud copies of invitation, member and flag writes. Not for other features.

#include "db/app_state.hpp"
#include "db/postgres_pool.hpp"
#include "db/store.hpp"
#include "error/app_error.hpp"
#include "models/rows/user_row.hpp"
#include "models/rows/workspace_member_row.hpp"
#include "models/rows/workspace_invite_row.hpp"
#include "utils/task.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#define KORVI_INVITE_COLUMNS                                                                                      \
    "id, workspace_id, workspace_name, inviter_user_id, inviter_email, invitee_email, invitee_user_id, role, " \
    "invite_code, status, created_at, expires_at"

#define KORVI_MEMBER_COLUMNS "id, workspace_id, user_id, name, email, role, status, joined_at, feature_overrides"

namespace korvi::service::workspace_service::detail {

inline constexpr db::Statement kSelectInviteById{
    .postgres = "SELECT " KORVI_INVITE_COLUMNS " FROM tbl_workspace_invites WHERE id = $1",
    .sqlite = "SELECT " KORVI_INVITE_COLUMNS " FROM tbl_workspace_invites WHERE id = ?"};

// The inviter's placeholder where the store does not know them; an existing
// row is never changed.
inline constexpr db::Statement kEnsureInviter{
    .postgres = "INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified) "
                "VALUES ($1, 'Inviter', $2, '', true, true) ON CONFLICT (id) DO NOTHING",
    .sqlite = "INSERT OR IGNORE INTO tbl_user_master (id, first_name, email, is_active, is_verified) "
              "VALUES (?, 'Inviter', ?, 1, 1)"};

// A link from one user to another made by an invitation: id, user, invited user.
inline constexpr db::Statement kLinkUsers{
    .postgres = "INSERT INTO tbl_user_mapping (id, user_id, invite_user_id, is_invite, is_active) "
                "VALUES ($1, $2, $3, true, true) ON CONFLICT (id) DO NOTHING",
    .sqlite = "INSERT OR IGNORE INTO tbl_user_mapping (id, user_id, invite_user_id, is_invite, is_active) "
              "VALUES (?, ?, ?, 1, 1)"};

// An acceptance copied into the other store: invitee, invitation id.
inline constexpr db::Statement kCopyAcceptance{
    .postgres = "UPDATE tbl_workspace_invites SET status = 'accepted', invitee_user_id = $1 WHERE id = $2",
    .sqlite = "UPDATE tbl_workspace_invites SET status = 'accepted', invitee_user_id = ? WHERE id = ?"};

// A code is valid for ten minutes; an invitation of a registered user for a week.
inline constexpr std::int64_t kCodeLifetimeSeconds = 600;
inline constexpr std::int64_t kMemberInviteLifetimeSeconds = 604800;

// ---- Member and flag writes the cloud copies run too.

// An add on PostgreSQL: an existing id keeps its workspace, user, e-mail and
// join time, and is changed only where it lies in the workspace given ($2).
// (SQLite 3.15 has no upsert: the add there is an update, then an insert.)
inline constexpr db::Statement kPgUpsertMember{
    .postgres = "INSERT INTO tbl_workspace_members (" KORVI_MEMBER_COLUMNS ") "
                "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) ON CONFLICT (id) DO UPDATE SET name = EXCLUDED.name, role = EXCLUDED.role, status = "
                "EXCLUDED.status, feature_overrides = EXCLUDED.feature_overrides, updated_at = CURRENT_TIMESTAMP "
                "WHERE tbl_workspace_members.workspace_id = EXCLUDED.workspace_id",
    .sqlite = {}};

// name, role, status, feature_overrides, id.
inline constexpr db::Statement kUpdateMember{
    .postgres =
        "UPDATE tbl_workspace_members SET name = $1, role = $2, status = $3, feature_overrides = $4, "
        "updated_at = CURRENT_TIMESTAMP WHERE id = $5",
    .sqlite =
        "UPDATE tbl_workspace_members SET name = ?, role = ?, status = ?, feature_overrides = ?, "
        "updated_at = CURRENT_TIMESTAMP WHERE id = ?"};

// id, workspace id: a row of another workspace with the same id stays.
inline constexpr db::Statement kDeleteMember{
    .postgres = "DELETE FROM tbl_workspace_members WHERE id = $1 AND workspace_id = $2",
    .sqlite = "DELETE FROM tbl_workspace_members WHERE id = ? AND workspace_id = ?"};
inline constexpr db::Statement kDeleteInvite{
    .postgres = "DELETE FROM tbl_workspace_invites WHERE id = $1 AND workspace_id = $2",
    .sqlite = "DELETE FROM tbl_workspace_invites WHERE id = ? AND workspace_id = ?"};

// A flag is one row per workspace and key: the pair is the conflict target,
// so a workspace and key whose joined id equals another pair's fails on the
// id instead of changing that pair's flag. Binds: id, workspace id, key,
// is_enabled (1 or 0), updated_at.
inline constexpr db::Statement kPgUpsertFlag{
    .postgres =
        "INSERT INTO tbl_workspace_feature_flags (id, workspace_id, feature_key, is_enabled, updated_at) "
        "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (workspace_id, feature_key) DO UPDATE SET is_enabled = "
        "EXCLUDED.is_enabled, updated_at = EXCLUDED.updated_at",
    .sqlite = {}};

// Invitation times are whole Unix seconds on the clock of codes (otp_now);
// member and flag times are Unix milliseconds on the same clock.
std::int64_t now_seconds();
std::int64_t now_millis();

// A 400 reply with one of the fixed texts.
inline AppError bad_request(std::string_view text) { return AppError::bad_request(std::string(text)); }

// Trimmed of Unicode white space, then lower-cased.
std::string normalised_email(std::string_view email);

// ---- Cloud copies of invitation writes made on the local store. Each is
// queued on the state's mirror queue with copies of its values; every
// statement's failure is dropped and the next one runs.

struct MemberInviteCopy {
    std::string invitee_email;
    std::string invitee_user_id;  // the invitee's local account
    std::string inviter_user_id;
    std::string inviter_email;
    std::string invite_id;
    std::string workspace_id;
    std::string workspace_name;
    std::string role;
    std::int64_t created_at = 0;
    std::int64_t expires_at = 0;
};
void queue_member_invite_copy(const db::AppState& state, const boost::asio::any_io_executor& executor,
                              db::PgPool pool, MemberInviteCopy copy);

// The invitation row as written locally (a code invitation).
void queue_code_invite_copy(const db::AppState& state, const boost::asio::any_io_executor& executor,
                            db::PgPool pool, models::WorkspaceInviteRow invite);

struct RedeemCopy {
    std::string invitee_user_id;
    std::string invitee_email;
    std::string invite_id;
    std::string mapping_to_invitee;  // inviter -> invitee
    std::string mapping_to_inviter;  // invitee -> inviter
    std::string inviter_user_id;
    std::optional<models::UserRow> inviter;  // as the local store has it
};
void queue_redeem_copy(const db::AppState& state, const boost::asio::any_io_executor& executor, db::PgPool pool,
                       RedeemCopy copy);

struct AcceptCopy {
    std::string member_user_id;
    std::string invitee_email;
    std::string invite_id;
    std::string mapping_id;  // inviter -> member
    std::string inviter_user_id;
};
void queue_accept_copy(const db::AppState& state, const boost::asio::any_io_executor& executor, db::PgPool pool,
                       AcceptCopy copy);
// A cloud write waits for the copies still queued, so that an earlier local
// write's copy cannot overtake it.
Task<void> after_queued_copies(const db::AppState& state);

// NotFoundError "Workspace not found with id or name: <key>".
AppError workspace_not_found(const std::string& key);

// A member row as written locally by an add (its stored workspace, user,
// e-mail and join time).
void queue_add_member_copy(const db::AppState& state, const boost::asio::any_io_executor& executor, db::PgPool pool,
                           models::WorkspaceMemberRow copy);

// The new values of an existing member row; nothing is inserted.
struct MemberUpdateCopy {
    std::string id;
    std::string name;
    std::string role;
    std::string status;
    std::optional<std::string> feature_overrides;
};
void queue_update_member_copy(const db::AppState& state, const boost::asio::any_io_executor& executor, db::PgPool pool,
                              MemberUpdateCopy copy);

// The member row and the invitation with this id in this workspace.
void queue_remove_member_copy(const db::AppState& state, const boost::asio::any_io_executor& executor, db::PgPool pool,
                              std::string id, std::string workspace_id);

struct FlagCopy {
    std::string id;
    std::string workspace_id;
    std::string feature_key;
    bool is_enabled = false;
    std::int64_t updated_at = 0;
};
void queue_feature_flag_copy(const db::AppState& state, const boost::asio::any_io_executor& executor, db::PgPool pool,
                             FlagCopy copy);

}  // namespace korvi::service::workspace_service::detail
