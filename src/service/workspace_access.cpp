#include "service/workspace_access.hpp"

#include "utils/settings.hpp"

#include <cctype>
#include <cstdint>
#include <optional>

namespace korvi::service::workspace_access {
namespace {

using db::SqlParams;
using models::WorkspaceRow;

// ---- The rule in SQL, written once over the workspace alias acc_ws with the
// parameters $1 caller id, $2 caller e-mail, $3 shared user id, $4 pattern of
// the placeholder domain. The SQLite form is the same text with ?N for $N
// (numbered parameters exist in both engines), so the two cannot drift apart.

std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out += p;
    return out;
}

// An empty e-mail becomes NULL and so matches nothing; the lower-cased
// e-mail and the user id columns are indexed.
constexpr std::string_view kMemberIsCaller = "(m.user_id = $1 OR LOWER(m.email) = LOWER(NULLIF($2, '')))";
constexpr std::string_view kInviteIsCaller =
    "(i.invitee_user_id = $1 OR LOWER(i.invitee_email) = LOWER(NULLIF($2, '')))";

constexpr std::string_view kFixedRow = "acc_ws.id IN ('ws_dev', 'ws_default')";
constexpr std::string_view kOwnedByCaller = "acc_ws.user_id = $1";

// Two forms of each test, with the same result. Per row: a correlated EXISTS
// on the row's workspace_id (indexed), for a check of one workspace or the
// rows inside one. Over a whole list: the caller's own member rows and
// invitations found once through the user-id and e-mail indexes, and the
// workspaces by id or owner (per row, 1,000 workspaces cost 20 times as much
// on SQLite).
enum class Form { per_row, list };

// The workspace is in a table's rows that `test` selects (alias a).
std::string workspace_in(Form form, std::string_view table_and_alias, std::string_view alias,
                         std::string_view test) {
    if (form == Form::per_row)
        return cat({"EXISTS (SELECT 1 FROM ", table_and_alias, " WHERE ", alias, ".workspace_id = acc_ws.id AND ",
                    test, ")"});
    return cat({"acc_ws.id IN (SELECT ", alias, ".workspace_id FROM ", table_and_alias, " WHERE ", test, ")"});
}

std::string blocked_sql(Form form) {
    return workspace_in(form, "tbl_workspace_members m", "m", cat({kMemberIsCaller, " AND m.status = 'blocked'"}));
}

// An active member row, or an accepted invitation (a local redemption writes
// no member row); with managers_only, only rows of those roles.
std::string active_member_sql(Form form, bool managers_only = false) {
    return workspace_in(form, "tbl_workspace_members m", "m",
                        cat({kMemberIsCaller, " AND m.status = 'active'",
                             managers_only ? " AND m.role IN ('Admin', 'Owner')" : ""}));
}
std::string accepted_invite_sql(Form form, bool managers_only = false) {
    return workspace_in(form, "tbl_workspace_invites i", "i",
                        cat({kInviteIsCaller, " AND i.status = 'accepted'",
                             managers_only ? " AND i.role IN ('Admin', 'Owner')" : ""}));
}
std::string joined_sql(Form form, bool managers_only = false) {
    return cat({"(", active_member_sql(form, managers_only), " OR ", accepted_invite_sql(form, managers_only), ")"});
}

// Owners whose workspaces everyone sees. The domain pattern is bound, escaped
// (a "_" in a domain is a letter, not a wildcard).
std::string shared_owner_sql(Form form) {
    constexpr std::string_view kLocalOnly =
        "(LOWER(u.email) LIKE '%@local' OR LOWER(u.email) LIKE LOWER($4) ESCAPE '\\')";
    std::string local_owner =
        form == Form::per_row
            ? cat({"EXISTS (SELECT 1 FROM tbl_user_master u WHERE u.id = acc_ws.user_id AND ", kLocalOnly, ")"})
            : cat({"acc_ws.user_id IN (SELECT u.id FROM tbl_user_master u WHERE ", kLocalOnly, ")"});
    return cat({"(acc_ws.user_id = 'usr_default' OR acc_ws.user_id = $3 OR ", local_owner, ")"});
}

// Listed by the visibility rule: every alternative but the fixed rows. Each
// alternative stands alone in the OR (the blocked test repeated), so that
// SQLite answers the list through one index per alternative instead of
// looking at every workspace.
std::string listed_sql(Form form) {
    std::string not_blocked = cat({" AND NOT ", blocked_sql(form)});
    return cat({"(", kOwnedByCaller, " OR ", shared_owner_sql(form), " OR (", active_member_sql(form), not_blocked,
                ") OR (", accepted_invite_sql(form), not_blocked, "))"});
}
std::string readable_sql() { return cat({"(", kFixedRow, " OR ", listed_sql(Form::per_row), ")"}); }
std::string member_sql() {
    return cat({"(NOT ", kFixedRow, " AND (", kOwnedByCaller, " OR (", joined_sql(Form::per_row), " AND NOT ",
                blocked_sql(Form::per_row), ")))"});
}

// The numbers match the order of Access.
std::string access_level_sql() {
    const Form f = Form::per_row;
    return cat({"CASE WHEN ", kFixedRow, " THEN 1 WHEN ", kOwnedByCaller, " THEN 4 WHEN ", blocked_sql(f),
                " THEN (CASE WHEN ", shared_owner_sql(f), " THEN 1 ELSE 0 END) WHEN ", joined_sql(f, true),
                " THEN 3 WHEN ", joined_sql(f), " THEN 2 WHEN ", shared_owner_sql(f), " THEN 1 ELSE 0 END"});
}

std::string sqlite_form(std::string_view postgres) {
    std::string out(postgres);
    for (std::size_t i = 0; i + 1 < out.size(); ++i)
        if (out[i] == '$' && std::isdigit(static_cast<unsigned char>(out[i + 1]))) out[i] = '?';
    return out;
}

SqlCondition both_forms(std::string postgres) {
    SqlCondition c{std::move(postgres), {}};
    c.sqlite = sqlite_form(c.postgres);
    return c;
}

SqlCondition exists_on(std::string_view workspace_column, const std::string& rule) {
    return both_forms(
        cat({"EXISTS (SELECT 1 FROM tbl_wordspace acc_ws WHERE acc_ws.id = ", workspace_column, " AND ", rule, ")"}));
}

// Statements built from the rule, once.
struct Statements {
    SqlCondition access_by_id_text = both_forms(
        cat({"SELECT ", access_level_sql(), " AS access FROM tbl_wordspace acc_ws WHERE acc_ws.id = $5"}));
    SqlCondition visible_text = both_forms(
        cat({"SELECT acc_ws.id, acc_ws.user_id, acc_ws.name, acc_ws.\"type\", acc_ws.password, acc_ws.color_code, "
             "acc_ws.icons, acc_ws.is_active FROM tbl_wordspace acc_ws WHERE acc_ws.is_active AND ",
             listed_sql(Form::list), " ORDER BY acc_ws.name ASC"}));

    db::Statement access_by_id{access_by_id_text.postgres, access_by_id_text.sqlite};
    db::Statement visible{visible_text.postgres, visible_text.sqlite};
};

const Statements& statements() {
    static const Statements s;
    return s;
}

constexpr db::Statement kWorkspaceExists{
    .postgres = "SELECT COUNT(*) FROM tbl_wordspace WHERE id = $1",
    .sqlite = "SELECT COUNT(*) FROM tbl_wordspace WHERE id = ?"};

// ---- Settings.

// A user id in the 36-character UUID text form (either letter case).
bool is_uuid_text(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

std::string like_pattern_of_domain(std::string_view domain) {
    std::string out = "%@";
    for (char c : domain) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    return out;
}

struct VisibilitySettings {
    std::optional<std::string> shared_user_id;
    std::string placeholder_domain;
};

boost::asio::awaitable<VisibilitySettings> load_settings() {
    VisibilitySettings s;
    auto shared = co_await util::load_setting("KORVI_SHARED_USER_ID");
    if (shared && is_uuid_text(*shared)) s.shared_user_id = std::move(*shared);
    s.placeholder_domain = co_await util::load_placeholder_domain();
    co_return s;
}

Access access_from_level(std::int32_t level) {
    switch (level) {
        case 1: return Access::shared;
        case 2: return Access::member;
        case 3: return Access::manager;
        case 4: return Access::owner;
        default: return Access::none;
    }
}

}  // namespace

bool is_fixed_workspace(std::string_view id) { return id == "ws_dev" || id == "ws_default"; }

boost::asio::awaitable<db::SqlParams> condition_params(const Caller& caller) {
    VisibilitySettings settings = co_await load_settings();
    db::SqlParam shared = db::optional_text(settings.shared_user_id);
    co_return db::params(caller.id, caller.email, std::move(shared),
                         like_pattern_of_domain(settings.placeholder_domain));
}

boost::asio::awaitable<Access> access_of(const db::Store& store, const Caller& caller,
                                         std::string_view workspace_id) {
    SqlParams p = co_await condition_params(caller);
    p.emplace_back(std::string(workspace_id));
    auto rows = co_await store.with_rows(statements().access_by_id, std::move(p), [](const auto& rows) {
        return rows.size() == 0 ? std::optional<std::int32_t>() : db::get<std::int32_t>(rows, 0, "access");
    });
    co_return rows ? access_from_level(*rows) : Access::none;
}

boost::asio::awaitable<Access> access_of(const db::Store& store, const Caller& caller,
                                         const WorkspaceRow& workspace) {
    // Decided from the row alone where it can be; the statement decides the same.
    if (is_fixed_workspace(workspace.id)) co_return Access::shared;
    if (workspace.user_id == caller.id) co_return Access::owner;
    co_return co_await access_of(store, caller, std::string_view(workspace.id));
}

void require(Access access, Need need, const AppError& not_found) {
    if (access == Access::none) throw not_found;
    switch (need) {
        case Need::read:
            return;
        case Need::member:
            if (access < Access::member) throw not_found;
            return;
        case Need::change:
            if (access < Access::member) throw AppError::forbidden(std::string(kCannotChange));
            return;
        case Need::manage:
            if (access < Access::manager) throw AppError::forbidden(std::string(kCannotManage));
            return;
    }
}

boost::asio::awaitable<Access> require_target(const db::Store& store, const Caller& caller,
                                              std::string_view workspace_id, Need need) {
    Access access = co_await access_of(store, caller, workspace_id);
    const Access least = need == Need::read ? Access::shared : need == Need::manage ? Access::manager : Access::member;
    if (access >= least) co_return access;
    if (access == Access::none) {
        bool exists = co_await workspace_exists(store, workspace_id);
        if (!exists) co_return Access::none;
    }
    throw AppError::forbidden(std::string(kNoAccess));
}

boost::asio::awaitable<bool> workspace_exists(const db::Store& store, std::string_view workspace_id) {
    auto p = db::params(std::string(workspace_id));
    co_return co_await store.fetch_scalar<std::int64_t>(kWorkspaceExists, std::move(p)) > 0;
}

bool reaches_row(Access access, const Caller& caller, std::string_view row_user_id) {
    if (access >= Access::member) return true;
    return access == Access::shared && row_user_id == caller.id;
}

SqlCondition readable_condition(std::string_view workspace_column) {
    return exists_on(workspace_column, readable_sql());
}

SqlCondition reachable_row_condition(std::string_view workspace_column, std::string_view owner_column) {
    std::string member = exists_on(workspace_column, member_sql()).postgres;
    std::string readable = readable_condition(workspace_column).postgres;
    std::string no_workspace =
        cat({"NOT EXISTS (SELECT 1 FROM tbl_wordspace acc_ws WHERE acc_ws.id = ", workspace_column, ")"});
    return both_forms(
        cat({"(", member, " OR (", owner_column, " = $1 AND (", readable, " OR ", no_workspace, ")))"}));
}

boost::asio::awaitable<std::vector<WorkspaceRow>> visible_workspaces(const db::Store& store, const Caller& caller) {
    SqlParams p = co_await condition_params(caller);
    co_return co_await store.fetch_all<WorkspaceRow>(statements().visible, std::move(p));
}

const db::Statement& visible_workspaces_statement() { return statements().visible; }
const db::Statement& access_by_id_statement() { return statements().access_by_id; }

}  // namespace korvi::service::workspace_access
