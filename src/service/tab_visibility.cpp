#include "service/tab_visibility.hpp"

namespace korvi::service::tab_visibility {

const SqlCondition& tab_visible() {
    static const SqlCondition c = workspace_access::reachable_row_condition(kTabWorkspace, kTabOwner);
    return c;
}

const SqlCondition& folder_visible() {
    static const SqlCondition c = workspace_access::reachable_row_condition(kFolderWorkspace, kFolderOwner);
    return c;
}

}  // namespace korvi::service::tab_visibility
