/*
 * Writes a folder and its tabs as one object.
 */
#include "models/replies/folder_with_tabs.hpp"

namespace korvi::models {

void FolderWithTabs::serialize(json::Writer& w) const {
    w.begin_object();
    // Calling serialize here would open a second object inside this one.
    folder.write_members(w);
    w.field("tabs", tabs).end_object();
}

}  // namespace korvi::models
