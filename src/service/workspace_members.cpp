// The member list of a workspace (member rows and open invitations) and the
// changes of its member rows, on the store of the request; writes made on the
// cloud database are copied locally, local ones reach a cloud database
// connected meanwhile through the mirror queue.
#include "service/workspace_service.hpp"

#include "db/store.hpp"
#include "error/app_error.hpp"
#include "service/workspace_internal.hpp"
#include "utils/text.hpp"
#include "utils/uuid.hpp"

#include <boost/asio/this_coro.hpp>

#include <optional>
#include <string_view>
#include <utility>

namespace korvi::service::workspace_service {
namespace {

using db::SqlParams;
using models::WorkspaceInviteRow;
using models::WorkspaceMemberRow;
namespace access = workspace_access;

// ---- Statements: the PostgreSQL and the SQLite form of one step side by side.

// Member rows, then every invitation whose address no member row of the
// workspace holds, as a pseudo-member on the same time axis (seconds turned
// into milliseconds). Binds: the workspace id.
constexpr db::Statement kMemberList{
    .postgres =
        "SELECT m.id, m.workspace_id, m.user_id, m.name, m.email, m.role, m.status, m.joined_at, "
        "m.feature_overrides FROM tbl_workspace_members m WHERE m.workspace_id = $1 "
        "UNION ALL "
        "SELECT i.id, i.workspace_id, COALESCE(i.invitee_user_id, i.id) AS user_id, "
        "COALESCE(u.first_name, SPLIT_PART(i.invitee_email, '@', 1)) AS name, i.invitee_email AS email, i.role, "
        "CASE WHEN i.status = 'blocked' THEN 'blocked' WHEN i.status = 'accepted' THEN 'active' ELSE 'invited' END "
        "AS status, i.created_at * 1000 AS joined_at, NULL AS feature_overrides "
        "FROM tbl_workspace_invites i LEFT JOIN tbl_user_master u ON LOWER(u.email) = LOWER(i.invitee_email) "
        "WHERE i.workspace_id = $1 AND LOWER(i.invitee_email) NOT IN "
        "(SELECT LOWER(email) FROM tbl_workspace_members WHERE workspace_id = $1) "
        "ORDER BY joined_at ASC",
    .sqlite =
        "SELECT id, workspace_id, user_id, name, email, role, status, joined_at, feature_overrides "
        "FROM tbl_workspace_members WHERE workspace_id = ?1 "
        "UNION ALL "
        "SELECT i.id, i.workspace_id, coalesce(i.invitee_user_id, i.id) as user_id, "
        "coalesce(u.first_name, nullif(substr(i.invitee_email, 1, instr(i.invitee_email, '@') - 1), ''), "
        "i.invitee_email) as name, i.invitee_email as email, i.role, "
        "CASE WHEN i.status = 'blocked' THEN 'blocked' WHEN i.status = 'accepted' THEN 'active' ELSE 'invited' END "
        "as status, i.created_at * 1000 as joined_at, NULL as feature_overrides "
        "FROM tbl_workspace_invites i LEFT JOIN tbl_user_master u ON lower(u.email) = lower(i.invitee_email) "
        "WHERE i.workspace_id = ?1 AND lower(i.invitee_email) NOT IN "
        "(SELECT lower(email) FROM tbl_workspace_members WHERE workspace_id = ?1) "
        "ORDER BY joined_at ASC"};

// The local list drops the workspace's open invitations that expired more
// than a day ago, after a read that finds one: a list with nothing to drop
// takes no write turn. Binds: workspace id, now in Unix seconds.
#define KORVI_STALE_INVITES                                                                        \
    "FROM tbl_workspace_invites WHERE workspace_id = ? AND status NOT IN ('accepted', 'blocked') " \
    "AND (? - expires_at) > 86400"
constexpr db::Statement kFindStaleInvite{.postgres = {}, .sqlite = "SELECT 1 " KORVI_STALE_INVITES " LIMIT 1"};
constexpr db::Statement kPurgeInvites{.postgres = {}, .sqlite = "DELETE " KORVI_STALE_INVITES};

constexpr db::Statement kSelectMember{
    .postgres = "SELECT " KORVI_MEMBER_COLUMNS " FROM tbl_workspace_members WHERE id = $1",
    .sqlite = "SELECT " KORVI_MEMBER_COLUMNS " FROM tbl_workspace_members WHERE id = ?"};

// The add on SQLite (no upsert in 3.15, and INSERT OR REPLACE would replace
// the columns an existing member keeps): the update within the row's
// workspace, else the insert, in one transaction.
constexpr std::string_view kSqliteUpdateAdded =
    "UPDATE tbl_workspace_members SET name = ?, role = ?, status = ?, feature_overrides = ?, "
    "updated_at = CURRENT_TIMESTAMP WHERE id = ? AND workspace_id = ?";
constexpr std::string_view kSqliteInsertMember = "INSERT INTO tbl_workspace_members (" KORVI_MEMBER_COLUMNS
                                                 ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The invitations of a member follow the member's status: the invitation with
// the member's id, and those to the member's address, in its workspace.
// Binds: invitation status, member id, member e-mail, workspace id.
constexpr db::Statement kFollowInvites{
    .postgres =
        "UPDATE tbl_workspace_invites SET status = $1 WHERE (id = $2 OR lower(invitee_email) = lower($3)) "
        "AND workspace_id = $4",
    .sqlite =
        "UPDATE tbl_workspace_invites SET status = ? WHERE (id = ? OR lower(invitee_email) = lower(?)) "
        "AND workspace_id = ?"};

// A listed invitation becoming a member row. Binds: status, role, id.
constexpr db::Statement kPromoteInvite{
    .postgres = "UPDATE tbl_workspace_invites SET status = $1, role = $2 WHERE id = $3",
    .sqlite = "UPDATE tbl_workspace_invites SET status = ?, role = ? WHERE id = ?"};
constexpr db::Statement kPgInsertPromoted{
    .postgres =
        "INSERT INTO tbl_workspace_members (id, workspace_id, user_id, name, email, role, status, joined_at) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT (id) DO UPDATE SET status = EXCLUDED.status, "
        "role = EXCLUDED.role, name = EXCLUDED.name",
    .sqlite = {}};
constexpr std::string_view
    kSqliteUpdatePromoted = "UPDATE tbl_workspace_members SET status = ?, role = ?, name = ? WHERE id = ?";
constexpr std::string_view kSqliteInsertPromoted =
    "INSERT INTO tbl_workspace_members (id, workspace_id, user_id, name, email, role, status, joined_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

constexpr std::string_view kMemberNotFound = "Member not found.";

// ---- Steps.

SqlParams member_params(const WorkspaceMemberRow& m) {
    return db::params(m.id, m.workspace_id, m.user_id, m.name, m.email, m.role, m.status, m.joined_at,
                      db::optional_text(m.feature_overrides));
}

Task<void> upsert_member_sqlite(const db::SqlitePool& pool, const WorkspaceMemberRow& m) {
    auto job = [m](db::SqliteConnection& c) {
        auto update = db::params(m.name, m.role, m.status, db::optional_text(m.feature_overrides), m.id,
                                 m.workspace_id);
        if (c.query(kSqliteUpdateAdded, update).rows_affected() > 0) return;
        c.query(kSqliteInsertMember, member_params(m));
    };
    co_await pool.transaction(job);
}

// Throws the route's not-found below read access, 403 below manager.
Task<void> require_manager(const db::Store& store, const Caller& caller, const std::string& workspace_id,
                           const AppError& not_found) {
    access::Access level = co_await access::access_of(store, caller, workspace_id);
    access::require(level, access::Need::manage, not_found);
}

Task<WorkspaceMemberRow> read_member(const db::Store& store, const std::string& id) {
    auto p = db::params(id);
    co_return co_await store.fetch_one<WorkspaceMemberRow>(kSelectMember, std::move(p));
}

Task<std::optional<WorkspaceMemberRow>> find_member(const db::Store& store, const std::string& id) {
    auto p = db::params(id);
    co_return co_await store.fetch_optional<WorkspaceMemberRow>(kSelectMember, std::move(p));
}

Task<std::optional<WorkspaceInviteRow>> find_invite(const db::Store& store, const std::string& id) {
    auto p = db::params(id);
    co_return co_await store.fetch_optional<WorkspaceInviteRow>(detail::kSelectInviteById, std::move(p));
}

// The status a member's invitations take (exact text comparison).
std::string invite_status_of(const std::string& member_status) {
    if (member_status == "active") return "accepted";
    if (member_status == "blocked") return "blocked";
    return "pending";
}

// Member row branch of an update: the body's fields over the stored ones.
Task<WorkspaceMemberRow> update_member_row(const db::AppState& state, const db::Store& store,
                                           const WorkspaceMemberRow& row, const models::UpdateWorkspaceMemberDto& dto) {
    detail::MemberUpdateCopy values{
        .id = dto.id,
        .name = dto.name.value_or(row.name),
        .role = dto.role.value_or(row.role),
        .status = dto.status.value_or(row.status),
        .feature_overrides = dto.feature_overrides ? dto.feature_overrides : row.feature_overrides};
    SqlParams update = db::params(values.name, values.role, values.status, db::optional_text(values.feature_overrides),
                                  values.id);
    SqlParams follow = db::params(invite_status_of(values.status), values.id, row.email, row.workspace_id);
    if (store.is_cloud()) co_await detail::after_queued_copies(state);
    co_await store.execute(detail::kUpdateMember, update);
    co_await db::execute_ignoring_failure(store, kFollowInvites, follow);
    if (store.is_cloud()) {
        db::Store local(state.sqlite_pool);
        co_await db::execute_ignoring_failure(local, detail::kUpdateMember, std::move(update));
        co_await db::execute_ignoring_failure(local, kFollowInvites, std::move(follow));
    } else if (auto pool = co_await db::get_cloud_pool(state)) {
        auto executor = co_await boost::asio::this_coro::executor;
        detail::queue_update_member_copy(state, executor, std::move(*pool), std::move(values));
    }
    co_return co_await read_member(store, dto.id);
}

// Invitation branch of an update: the pseudo-member becomes a member row.
Task<WorkspaceMemberRow> promote_invite(const db::AppState& state, const db::Store& store,
                                        const WorkspaceInviteRow& invite, const models::UpdateWorkspaceMemberDto& dto) {
    const std::string& email = invite.invitee_email;
    WorkspaceMemberRow m{.id = dto.id,
                         .workspace_id = invite.workspace_id,
                         .user_id = invite.invitee_user_id.value_or(invite.id),
                         .name = dto.name.value_or(email.substr(0, email.find('@'))),
                         .email = email,
                         .role = dto.role.value_or(invite.role),
                         .status = dto.status.value_or(invite.status),
                         .joined_at = detail::now_millis(),
                         .feature_overrides = std::nullopt};
    SqlParams mark = db::params(m.status, m.role, m.id);
    auto copy_locally = [m](db::SqliteConnection& c) {
        auto again = db::params(m.status, m.role, m.name, m.id);
        if (c.query(kSqliteUpdatePromoted, again).rows_affected() > 0) return;
        auto insert = db::params(m.id, m.workspace_id, m.user_id, m.name, m.email, m.role, m.status, m.joined_at);
        c.query(kSqliteInsertPromoted, insert);
    };
    if (store.is_cloud()) {
        co_await detail::after_queued_copies(state);
        co_await db::execute_ignoring_failure(store, kPromoteInvite, mark);
        auto insert = db::params(m.id, m.workspace_id, m.user_id, m.name, m.email, m.role, m.status, m.joined_at);
        co_await db::execute_ignoring_failure(store, kPgInsertPromoted, std::move(insert));
    }
    db::Store local(state.sqlite_pool);
    co_await db::execute_ignoring_failure(local, kPromoteInvite, std::move(mark));
    try {
        co_await state.sqlite_pool.transaction(copy_locally);
    } catch (const AppError&) {
    }
    co_return co_await read_member(store, dto.id);
}

// The member row, else the invitation, with an id, and the store holding it:
// the request's store first, then on the cloud path the local one, which can
// hold rows the cloud database lacks. Access is decided in that store, on the
// row's workspace.
struct HeldRow {
    db::Store store;
    std::optional<WorkspaceMemberRow> member;
    std::optional<WorkspaceInviteRow> invite;

    const std::string& workspace_id() const { return member ? member->workspace_id : invite->workspace_id; }
};

Task<std::optional<HeldRow>> find_in(const db::Store& store, const std::string& id, bool with_invites) {
    std::optional<WorkspaceMemberRow> member = co_await find_member(store, id);
    HeldRow held{store, std::move(member), std::nullopt};
    if (!held.member && with_invites) held.invite = co_await find_invite(store, id);
    if (!held.member && !held.invite) co_return std::nullopt;
    co_return std::move(held);
}

Task<std::optional<HeldRow>> find_held(const db::AppState& state, const db::Store& store, const std::string& id,
                                       bool with_invites) {
    if (auto held = co_await find_in(store, id, with_invites)) co_return held;
    if (!store.is_cloud()) co_return std::nullopt;
    db::Store local(state.sqlite_pool);
    co_return co_await find_in(local, id, with_invites);
}

bool is_callers_own(const WorkspaceMemberRow& row, const Caller& caller) {
    if (row.user_id == caller.id) return true;
    return !caller.email.empty() && util::to_lower(row.email) == util::to_lower(caller.email);
}

// Whether the caller may remove the row; false when they cannot see it.
// Members may remove their own member row; the rest needs a manager.
Task<bool> may_remove(const HeldRow& held, const Caller& caller) {
    access::Access level = co_await access::access_of(held.store, caller, held.workspace_id());
    if (level == access::Access::none) co_return false;
    bool leaving = held.member && level >= access::Access::member && is_callers_own(*held.member, caller);
    if (!leaving) access::require(level, access::Need::manage, AppError::not_found(""));
    co_return true;
}

}  // namespace

const db::Statement& member_list_statement() { return kMemberList; }
const db::Statement& stale_invite_statement() { return kFindStaleInvite; }
const db::Statement& invite_purge_statement() { return kPurgeInvites; }

Task<std::vector<WorkspaceMemberRow>> list_members(const db::AppState& state, const Caller& caller,
                                                   const std::string& workspace_id) {
    db::Store store = co_await db::Store::from(state);
    access::Access level = co_await access::access_of(store, caller, workspace_id);
    access::require(level, access::Need::member, detail::workspace_not_found(workspace_id));
    if (!store.is_cloud()) {
        auto stale = db::params(workspace_id, detail::now_seconds());
        auto any_row = [](const auto& rows) { return rows.size() != 0; };
        bool found = co_await store.with_rows(kFindStaleInvite, stale, any_row);
        if (found) co_await db::execute_ignoring_failure(store, kPurgeInvites, std::move(stale));
    }
    auto p = db::params(workspace_id);
    co_return co_await store.fetch_all<WorkspaceMemberRow>(kMemberList, std::move(p));
}

Task<WorkspaceMemberRow> add_member(const db::AppState& state, const Caller& caller,
                                    const models::CreateWorkspaceMemberDto& dto) {
    WorkspaceMemberRow m{.id = dto.id ? *dto.id : util::new_uuid_v4(),
                         .workspace_id = dto.workspace_id,
                         .user_id = dto.user_id ? *dto.user_id : "usr_" + util::new_uuid_v4(),
                         .name = dto.name,
                         .email = dto.email,
                         .role = dto.role.value_or("Editor"),
                         .status = dto.status.value_or("active"),
                         .joined_at = detail::now_millis(),
                         .feature_overrides = dto.feature_overrides};
    db::Store store = co_await db::Store::from(state);
    // An existing id keeps its workspace, user, e-mail and join time, in
    // whichever store holds it: that workspace is the one checked, and the
    // only one the write may change.
    std::optional<HeldRow> held;
    if (dto.id) held = co_await find_held(state, store, m.id, false);
    if (held) {
        const WorkspaceMemberRow& stored = *held->member;
        m.workspace_id = stored.workspace_id;
        m.user_id = stored.user_id;
        m.email = stored.email;
        m.joined_at = stored.joined_at;
    }
    co_await require_manager(held ? held->store : store, caller, m.workspace_id,
                             detail::workspace_not_found(dto.workspace_id));

    if (store.is_cloud()) {
        co_await detail::after_queued_copies(state);
        // No row changed: the id was taken in another workspace meanwhile.
        SqlParams upsert = member_params(m);
        if (co_await store.execute(detail::kPgUpsertMember, std::move(upsert)) == 0) db::throw_no_rows();
        try {
            co_await upsert_member_sqlite(state.sqlite_pool, m);
        } catch (const AppError&) {
        }
        co_return co_await read_member(store, m.id);
    }
    co_await upsert_member_sqlite(*store.local(), m);
    WorkspaceMemberRow row = co_await read_member(store, m.id);
    if (auto pool = co_await db::get_cloud_pool(state)) {
        auto executor = co_await boost::asio::this_coro::executor;
        detail::queue_add_member_copy(state, executor, std::move(*pool), row);
    }
    co_return row;
}

Task<WorkspaceMemberRow> update_member(const db::AppState& state, const Caller& caller,
                                       const models::UpdateWorkspaceMemberDto& dto) {
    db::Store store = co_await db::Store::from(state);
    const AppError not_found = AppError::not_found(std::string(kMemberNotFound));
    std::optional<HeldRow> held = co_await find_held(state, store, dto.id, true);
    if (!held) throw not_found;
    co_await require_manager(held->store, caller, held->workspace_id(), not_found);
    if (held->member) co_return co_await update_member_row(state, held->store, *held->member, dto);
    co_return co_await promote_invite(state, held->store, *held->invite, dto);
}

Task<bool> remove_member(const db::AppState& state, const Caller& caller, const std::string& id) {
    db::Store store = co_await db::Store::from(state);
    std::optional<HeldRow> held = co_await find_held(state, store, id, true);
    if (!held) co_return false;
    if (!co_await may_remove(*held, caller)) co_return false;
    // A listed invitation carries the invitation's id: both go.
    SqlParams p = db::params(id, held->workspace_id());
    if (store.is_cloud()) co_await detail::after_queued_copies(state);
    std::int64_t removed = co_await store.execute(detail::kDeleteMember, p);
    removed += co_await store.execute(detail::kDeleteInvite, p);
    if (store.is_cloud()) {
        // Also the rows only the local store holds.
        db::Store local(state.sqlite_pool);
        removed += co_await db::execute_ignoring_failure(local, detail::kDeleteMember, p);
        removed += co_await db::execute_ignoring_failure(local, detail::kDeleteInvite, p);
    } else if (auto pool = co_await db::get_cloud_pool(state)) {
        auto executor = co_await boost::asio::this_coro::executor;
        detail::queue_remove_member_copy(state, executor, std::move(*pool), id, held->workspace_id());
    }
    co_return removed > 0;
}

}  // namespace korvi::service::workspace_service
