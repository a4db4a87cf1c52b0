#pragma once

#include "json/writer.hpp"
#include "models/rows/environment_row.hpp"
#include "models/rows/workspace_row.hpp"

#include <vector>

namespace korvi::models {

// A workspace with its environments: the eight workspace members ("password"
// null), then "environments".
struct WorkspaceDetail {
    WorkspaceRow workspace;
    std::vector<EnvironmentRow> environments;

    void serialize(json::Writer& w) const;
};

}  // namespace korvi::models
