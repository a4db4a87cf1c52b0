/*
 * Tells whether a saved request or folder id exists and whether a given caller may see it, by
 * putting the workspace access condition into a query on that one row. Conditions and probe
 * statements are built on first use and then kept until the program ends. Both public probes go
 * through one coroutine, which binds the caller's parameters, then the id, and turns the answer
 * into a Probe value.
 */
#include "service/tab_visibility.hpp"

#include <cstdint>
#include <optional>

namespace korvi::service::tab_visibility {
namespace {

// ---- Statements: whether the id is taken (a row) and by a row the caller sees (1).

struct ProbeStatements {
    // The condition stands in the SELECT list, not in WHERE, so a hidden row still comes back,
    // with 0. The LEFT JOIN keeps a tab without an environment.
    BuiltStatement tab{"SELECT CASE WHEN " + tab_visible().postgres +
                           " THEN 1 ELSE 0 END AS visible FROM tbl_new_tab t "
                           "LEFT JOIN tbl_app_environments te ON te.id = t.app_env_id WHERE t.id = $5",
                       "SELECT CASE WHEN " + tab_visible().sqlite +
                           " THEN 1 ELSE 0 END AS visible FROM tbl_new_tab t "
                           "LEFT JOIN tbl_app_environments te ON te.id = t.app_env_id WHERE t.id = ?5"};
    BuiltStatement folder{"SELECT CASE WHEN " + folder_visible().postgres +
                              " THEN 1 ELSE 0 END AS visible FROM tbl_folder_name f "
                              "LEFT JOIN tbl_app_environments fe ON fe.id = f.app_env_id WHERE f.id = $5",
                          "SELECT CASE WHEN " + folder_visible().sqlite +
                              " THEN 1 ELSE 0 END AS visible FROM tbl_folder_name f "
                              "LEFT JOIN tbl_app_environments fe ON fe.id = f.app_env_id WHERE f.id = ?5"};
};

const ProbeStatements& probes() {
    // Built in place and never copied, because each db::Statement holds views into its
    // neighbouring strings.
    static const ProbeStatements s;
    return s;
}

boost::asio::awaitable<Probe> probe(const db::Store& store, const workspace_access::Caller& caller,
                                    const db::Statement& statement, std::string_view id) {
    db::SqlParams p = co_await workspace_access::condition_params(caller);
    // The id must come last: the condition takes $1 to $4, so the fifth value is $5.
    p.emplace_back(std::string(id));
    auto seen = co_await store.with_rows(statement, std::move(p), [](const auto& rows) -> std::optional<bool> {
        if (rows.size() == 0) return std::nullopt;
        return db::get<std::int32_t>(rows, 0, "visible") != 0;
    });
    co_return !seen ? Probe::absent : *seen ? Probe::seen : Probe::hidden;
}

}  // namespace

const SqlCondition& tab_visible() {
    static const SqlCondition c = workspace_access::reachable_row_condition(kTabWorkspace, kTabOwner);
    return c;
}

const SqlCondition& folder_visible() {
    static const SqlCondition c = workspace_access::reachable_row_condition(kFolderWorkspace, kFolderOwner);
    return c;
}

std::string sqlite_numbered(std::string_view postgres) {
    std::string out(postgres);
    // Replaces each '$' without looking at what follows, so the text may use it for parameters
    // only: "a = $1" becomes "a = ?1".
    for (std::size_t at = out.find('$'); at != std::string::npos; at = out.find('$', at + 1)) out[at] = '?';
    return out;
}

boost::asio::awaitable<Probe> probe_tab(const db::Store& store, const workspace_access::Caller& caller,
                                        std::string_view id) {
    co_return co_await probe(store, caller, probes().tab, id);
}

boost::asio::awaitable<Probe> probe_folder(const db::Store& store, const workspace_access::Caller& caller,
                                           std::string_view id) {
    co_return co_await probe(store, caller, probes().folder, id);
}

}  // namespace korvi::service::tab_visibility
