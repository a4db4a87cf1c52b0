#pragma once

#include "json/writer.hpp"
#include "models/rows/folder_row.hpp"
#include "models/rows/tab_row.hpp"

#include <vector>

namespace korvi::models {

// One node of the collection tree: the folder's members directly in the
// object, then "tabs".
struct FolderWithTabs {
    FolderRow folder;
    std::vector<TabRow> tabs;

    void serialize(json::Writer& w) const;
};

}  // namespace korvi::models
