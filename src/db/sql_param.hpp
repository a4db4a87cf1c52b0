#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace korvi::db {

// A bound statement parameter, the same for both engines. Every value that
// comes from outside reaches SQL only as one of these.
using SqlParam = std::variant<std::monostate, bool, std::int64_t, double, std::string>;
using SqlParams = std::vector<SqlParam>;

}  // namespace korvi::db
