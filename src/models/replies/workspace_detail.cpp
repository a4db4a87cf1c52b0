/*
 * Writes the workspace's members and "environments" into one object, inside a single pair of
 * braces.
 */
#include "models/replies/workspace_detail.hpp"

namespace korvi::models {

void WorkspaceDetail::serialize(json::Writer& w) const {
    w.begin_object();
    workspace.write_members(w);
    w.field("environments", environments).end_object();
}

}  // namespace korvi::models
