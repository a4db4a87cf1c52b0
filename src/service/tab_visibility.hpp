#pragma once

#include "db/store.hpp"
#include "service/workspace_access.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

// Which saved requests and folders the caller may see, as SQL conditions over
// the aliases the collection statements use: t (tbl_new_tab) with te (its
// environment), f (tbl_folder_name) with fe (its environment). A row belongs to
// its own workspace_id, else to its environment's; its owner is the folder's
// user_id, for a tab its environment's user_id. The workspace access check
// decides; parameters 1 to 4 are those of workspace_access::condition_params,
// a statement's own ones follow from $5 (?5).
namespace korvi::service::tab_visibility {

using workspace_access::SqlCondition;

// The workspace a tab belongs to, and its owner.
inline constexpr std::string_view kTabWorkspace = "COALESCE(NULLIF(t.workspace_id, ''), te.workspace_id)";
inline constexpr std::string_view kTabOwner = "te.user_id";
inline constexpr std::string_view kFolderWorkspace = "COALESCE(NULLIF(f.workspace_id, ''), fe.workspace_id)";
inline constexpr std::string_view kFolderOwner = "f.user_id";

const SqlCondition& tab_visible();
const SqlCondition& folder_visible();

// "$5" and the like become "?5": both engines take numbered parameters.
std::string sqlite_numbered(std::string_view postgres);

// A statement whose two texts are put together once (they carry a condition
// built at start-up); it is used as the db::Statement it holds.
class BuiltStatement {
public:
    BuiltStatement(std::string postgres, std::string sqlite)
        : postgres_(std::move(postgres)), sqlite_(std::move(sqlite)), statement_{postgres_, sqlite_} {}
    BuiltStatement(const BuiltStatement&) = delete;  // the views point into the texts
    BuiltStatement& operator=(const BuiltStatement&) = delete;
    operator const db::Statement&() const { return statement_; }

private:
    std::string postgres_;
    std::string sqlite_;
    db::Statement statement_;
};

// Whether an id names a row, and one the caller sees.
enum class Probe { absent, hidden, seen };
boost::asio::awaitable<Probe> probe_tab(const db::Store& store, const workspace_access::Caller& caller,
                                        std::string_view id);
boost::asio::awaitable<Probe> probe_folder(const db::Store& store, const workspace_access::Caller& caller,
                                           std::string_view id);

}  // namespace korvi::service::tab_visibility
