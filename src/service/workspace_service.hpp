#pragma once

#include "db/app_state.hpp"
#include "db/sqlite_pool.hpp"
#include "models/dto/workspace_dto.hpp"
#include "models/rows/feature_flag_row.hpp"
#include "models/rows/workspace_member_row.hpp"
#include "models/replies/invite_result.hpp"
#include "models/replies/workspace_detail.hpp"
#include "models/rows/workspace_invite_row.hpp"
#include "models/rows/workspace_row.hpp"
#include "service/workspace_access.hpp"
#include "utils/task.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

// Workspace records, lists and details, for the signed-in caller. Each
// operation chooses its store once (the cloud database when connected, else
// the primary SQLite database) and throws AppError; none sees HTTP types.
// Replies never carry a stored password (WorkspaceRow writes it as null).
namespace korvi::service::workspace_service {

using workspace_access::Caller;

// A new workspace owned by the caller (the body's user_id is the acting
// user's business, decided by the route).
Task<models::WorkspaceRow> create_workspace(const db::AppState& state, const Caller& caller,
                                            const models::CreateWorkspaceDto& dto);
// By id, else by name among the workspaces the caller may read.
Task<models::WorkspaceRow> get_workspace(const db::AppState& state, const Caller& caller, const std::string& key);
Task<models::WorkspaceRow> update_workspace(const db::AppState& state, const Caller& caller, const std::string& key,
                                            const models::UpdateWorkspaceDto& dto);
// By id only. False when no workspace the caller may read has the id; 403
// unless the caller is its owner or an admin.
Task<bool> delete_workspace(const db::AppState& state, const Caller& caller, const std::string& id);

// The active workspaces the caller may see, by name, without ws_dev.
Task<std::vector<models::WorkspaceRow>> list_workspaces(const db::AppState& state, const Caller& caller);
// The same list, each with the environments the caller reaches in it.
Task<std::vector<models::WorkspaceDetail>> list_workspaces_detail(const db::AppState& state, const Caller& caller);
Task<models::WorkspaceDetail> get_workspace_detail(const db::AppState& state, const Caller& caller,
                                                   const std::string& key);

// ---- Invitations. The caller is the inviter (send, resend, edit) or the
// invitee (list, redeem, accept, decline); the body's inviter is the route's
// business. A code invitation mails its code; an invitation of a registered
// account waits in that user's list for a week.

// Into an existing workspace the caller is a member of (a manager for the
// roles "Admin" and "Owner"), or into a new one the caller then owns.
Task<models::InviteResult> send_invite(const db::AppState& state, const Caller& caller,
                                       const models::SendWorkspaceInviteDto& dto);
// A new code for an invitation of the caller's (as a member of its
// workspace), or of any in a workspace the caller manages.
Task<models::InviteResult> resend_invite(const db::AppState& state, const Caller& caller,
                                         const std::string& invite_id);
// The same, with another address or role.
Task<models::InviteResult> update_invite(const db::AppState& state, const Caller& caller,
                                         const models::UpdateInviteHttpDto& dto);

// The caller's pending invitations, newest first.
Task<std::vector<models::WorkspaceInviteRow>> list_my_invites(const db::AppState& state, const Caller& caller);
// Its statement: the caller's id, then their lower-cased e-mail (benchmarks run it alone).
const db::Statement& my_invites_statement();
// Redeems a mailed code addressed to the caller's e-mail.
Task<models::InviteResult> validate_invite_code(const db::AppState& state, const Caller& caller,
                                                const models::ValidateInviteCodeDto& dto);
// Accepts an invitation addressed to the caller; NotFoundError "Invite not
// found." for any other.
Task<models::WorkspaceInviteRow> accept_invite(const db::AppState& state, const Caller& caller,
                                               const std::string& invite_id);
// False unless an invitation to the caller was declined.
Task<bool> decline_invite(const db::AppState& state, const Caller& caller, const std::string& invite_id);
// ---- Members and feature flags. Lists need an active membership; every
// change needs the owner or an Admin or Owner member of the workspace of the
// row acted on, except that a member may remove their own member row.

// The member rows and, as pseudo-members, the invitations whose address no
// member row holds, by joined_at. On the local store, first drops the
// workspace's open invitations expired more than a day ago.
Task<std::vector<models::WorkspaceMemberRow>> list_members(const db::AppState& state, const Caller& caller,
                                                           const std::string& workspace_id);
// Its statement, with the workspace id as the one parameter (benchmarks run it alone).
const db::Statement& member_list_statement();
// The purge before the local list, run when the read before it finds a row;
// both bind the workspace id, then now in Unix seconds.
const db::Statement& stale_invite_statement();
const db::Statement& invite_purge_statement();
// A new member row, or new name, role, status and overrides of an existing
// id (whose workspace, user, e-mail and join time stay).
Task<models::WorkspaceMemberRow> add_member(const db::AppState& state, const Caller& caller,
                                            const models::CreateWorkspaceMemberDto& dto);
// A member row, or a listed invitation, which then becomes a member row.
// NotFoundError "Member not found." for any other id.
Task<models::WorkspaceMemberRow> update_member(const db::AppState& state, const Caller& caller,
                                               const models::UpdateWorkspaceMemberDto& dto);
// The member row and the invitation with this id; false when neither was
// there (or the caller cannot see the workspace).
Task<bool> remove_member(const db::AppState& state, const Caller& caller, const std::string& id);

// Sets the flag of the workspace and key (an upsert by the pair).
Task<bool> set_feature_flag(const db::AppState& state, const Caller& caller, const models::SetFeatureFlagDto& dto);
Task<std::vector<models::FeatureFlagRow>> list_feature_flags(const db::AppState& state, const Caller& caller,
                                                             const std::string& workspace_id);
// Its statement, with the workspace id as the one parameter.
const db::Statement& feature_flag_list_statement();

// ---- The primary database's own steps.

// One workspace by exact id, else by exact name; NotFoundError "Workspace not
// found with id or name: <key>". No access test: for reading back a row just
// written.
Task<models::WorkspaceRow> find_workspace_sqlite(const db::SqlitePool& pool, const std::string& key);
// Deletes the workspace with this id and its member, invitation and flag
// rows in one transaction (its environments go by the schema's cascade).
// False when there is none.
Task<bool> delete_workspace_sqlite(const db::SqlitePool& pool, const std::string& id);
// The list on SQLite: when nothing but ws_dev is visible, ws_dev itself
// (created, owned by the caller, when it is missing).
Task<std::vector<models::WorkspaceRow>> list_visible_workspaces_sqlite(const db::AppState& state,
                                                                       const Caller& caller);
// The rows without those whose id is exactly "ws_dev", order kept.
std::vector<models::WorkspaceRow> drop_dev_workspace(std::vector<models::WorkspaceRow> rows);

}  // namespace korvi::service::workspace_service
