#pragma once

#include "json/writer.hpp"

#include <cstdint>
#include <string>

namespace korvi::models {

// One line of a response comparison.
struct DiffLine {
    std::uint64_t line_number = 0;
    std::string change_type;
    std::string content;

    void serialize(json::Writer& w) const;
};

}  // namespace korvi::models
