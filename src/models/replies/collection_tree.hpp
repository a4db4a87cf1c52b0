#pragma once

#include "json/writer.hpp"
#include "models/replies/folder_with_tabs.hpp"
#include "models/rows/tab_row.hpp"

#include <vector>

namespace korvi::models {

// The reply of the collection tree: folders with their tabs, and the tabs
// that sit in no folder.
struct CollectionTree {
    std::vector<FolderWithTabs> folders;
    std::vector<TabRow> root_tabs;

    void serialize(json::Writer& w) const;
};

}  // namespace korvi::models
