#pragma once

#include "json/writer.hpp"
#include "models/rows/env_key_value_row.hpp"
#include "models/rows/environment_row.hpp"

#include <vector>

namespace korvi::models {

// An environment with its variables: the environment's members, then "key_values".
struct EnvironmentDetail {
    EnvironmentRow environment;
    std::vector<EnvKeyValueRow> key_values;

    void serialize(json::Writer& w) const;
};

}  // namespace korvi::models
