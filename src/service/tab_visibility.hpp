#pragma once

#include "service/workspace_access.hpp"

#include <string>

// Which saved requests and folders the caller may see, as SQL conditions over
// the aliases the collection statements use: t (tbl_new_tab) with te (its
// environment), f (tbl_folder_name) with fe (its environment). A row belongs to
// its own workspace_id, else to its environment's; its owner is the folder's
// user_id, for a tab its environment's user_id. The workspace access check
// decides; parameters 1 to 4 are those of workspace_access::condition_params.
namespace korvi::service::tab_visibility {

using workspace_access::SqlCondition;

// The workspace a tab belongs to, and its owner.
inline constexpr std::string_view kTabWorkspace = "COALESCE(NULLIF(t.workspace_id, ''), te.workspace_id)";
inline constexpr std::string_view kTabOwner = "te.user_id";
inline constexpr std::string_view kFolderWorkspace = "COALESCE(NULLIF(f.workspace_id, ''), fe.workspace_id)";
inline constexpr std::string_view kFolderOwner = "f.user_id";

const SqlCondition& tab_visible();
const SqlCondition& folder_visible();

}  // namespace korvi::service::tab_visibility
