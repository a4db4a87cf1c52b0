#pragma once

#include "db/sql_param.hpp"
#include "db/store.hpp"
#include "error/app_error.hpp"
#include "models/replies/authenticated_user.hpp"
#include "models/rows/workspace_row.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

// Who may reach a workspace and the rows inside it. Every workspace-scoped
// operation decides here, on the store of its request; nothing else holds a
// copy of the member test.
//
// Levels, lowest first:
// - shared: the fixed rows ws_dev and ws_default (for everyone, whatever their
//   owner and member rows say), and workspaces whose owner is usr_default, the
//   configured shared user, or a local-only account (e-mail ending in "@local"
//   or "@" and the placeholder domain). Shows the workspace itself and only
//   the caller's own rows inside it.
// - member: an active member row of the caller (status exactly "active"), or
//   an accepted invitation to the caller (by user id, or by e-mail in any
//   case), since a local redemption writes no member row.
// - manager: such a member row or invitation with the role exactly "Admin" or
//   "Owner".
// - owner: the workspace's user_id is the caller.
// A member row in status "blocked" cancels member rows and invitations (an
// owner stays owner, a shared workspace stays shared). An empty e-mail never
// matches.
namespace korvi::service::workspace_access {

// The signed-in user an operation acts for.
struct Caller {
    std::string id;
    std::string email;

    static Caller of(const models::AuthenticatedUser& user) { return Caller{user.id, user.email}; }
};

enum class Access { none, shared, member, manager, owner };

// The caller's access to a workspace row as read from the store.
boost::asio::awaitable<Access> access_of(const db::Store& store, const Caller& caller,
                                         const models::WorkspaceRow& workspace);
// The same by exact id; none when there is no such row.
boost::asio::awaitable<Access> access_of(const db::Store& store, const Caller& caller,
                                         std::string_view workspace_id);

// What an operation needs:
// - read: the workspace row itself (shared is enough);
// - member: its member, invitation and flag lists (shared gets the 404);
// - change: rows in the workspace, or the workspace's own fields;
// - manage: deleting it, adding, changing or removing members, feature flags.
enum class Need { read, member, change, manage };

// Throws not_found (the route's own 404, revealing nothing) below shared, and
// below member for Need::member; a caller who may read but lacks the level
// gets 403 with the level's text.
void require(Access access, Need need, const AppError& not_found);

inline constexpr std::string_view kCannotChange = "You do not have permission to change this workspace.";
inline constexpr std::string_view kCannotManage = "Only the owner or an admin of this workspace can do this.";
inline constexpr std::string_view kNoAccess = "You do not have access to this workspace.";

// For a create or send that names its workspace by id: an existing workspace
// the caller cannot use at the level (read: shared is enough, their own rows
// in it; change or above: member) is refused with 403 kNoAccess. Returns the
// caller's access, none when no workspace has the id (the operation decides).
boost::asio::awaitable<Access> require_target(const db::Store& store, const Caller& caller,
                                              std::string_view workspace_id, Need need);

// Whether the id is one of the fixed rows (ws_dev, ws_default), which only the
// server's own rules make, with their fixed names and owners.
bool is_fixed_workspace(std::string_view workspace_id);

// Whether any workspace row has exactly this id (no access test: for rows
// that point at a workspace, such as invitations).
boost::asio::awaitable<bool> workspace_exists(const db::Store& store, std::string_view workspace_id);

// Whether the caller reaches a row inside a workspace: members and above reach
// every row, shared access only the caller's own (row_user_id is the caller).
bool reaches_row(Access access, const Caller& caller, std::string_view row_user_id);

// The same tests as SQL conditions, for statements that filter many rows.
// Each is a correlated EXISTS on the workspace id column given (qualify it
// with the statement's own alias; "acc_ws" is taken by the condition).
// Binds: parameters 1 to 4 in both engines ($1..$4 and ?1..?4), the values of
// condition_params; number the statement's own parameters from 5 ($5, ?5).
struct SqlCondition {
    std::string postgres;
    std::string sqlite;
};
// Shared or better: the workspace row is readable.
SqlCondition readable_condition(std::string_view workspace_column);
// reaches_row: member or better, or the row's owner column is the caller and
// the workspace is readable. A row whose workspace id names no workspace is
// its owner's alone (require_target gives none for it).
SqlCondition reachable_row_condition(std::string_view workspace_column, std::string_view owner_column);
// Parameters 1 to 4: caller id, caller e-mail, the shared user id (NULL when
// unset or malformed), the placeholder-domain pattern. Reads the settings.
boost::asio::awaitable<db::SqlParams> condition_params(const Caller& caller);

// The active workspaces the caller may read by the rules above, by name;
// ws_default only by those rules, ws_dev included (the lists drop it).
boost::asio::awaitable<std::vector<models::WorkspaceRow>> visible_workspaces(const db::Store& store,
                                                                             const Caller& caller);
// Its statement, with the binds of condition_params (benchmarks run it alone).
const db::Statement& visible_workspaces_statement();
// The level of the caller for one workspace id ($5), as access_of runs it.
const db::Statement& access_by_id_statement();

}  // namespace korvi::service::workspace_access
