#pragma once

// What the workspace service files share among themselves: the invitation
// statements several operations run, the clock of invitation times, and the
// cloud copies of invitation writes. Not for other features.

#include "db/app_state.hpp"
#include "db/postgres_pool.hpp"
#include "db/store.hpp"
#include "models/rows/user_row.hpp"
#include "models/rows/workspace_invite_row.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#define KORVI_INVITE_COLUMNS                                                                                      \
    "id, workspace_id, workspace_name, inviter_user_id, inviter_email, invitee_email, invitee_user_id, role, " \
    "invite_code, status, created_at, expires_at"

namespace korvi::service::workspace_service::detail {

template <class T>
using Task = boost::asio::awaitable<T>;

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

// Invitation times are whole Unix seconds on the clock of codes (otp_now).
std::int64_t now_seconds();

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

}  // namespace korvi::service::workspace_service::detail
