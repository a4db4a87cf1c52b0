#pragma once

#include "json/reader.hpp"

#include <cstddef>
#include <string>

namespace korvi::json {

// A decoding failure of a body or a query, as the extractors report it.
struct DecodeFault {
    Category category = Category::data;
    std::string path;           // "request.url", "headers.Accept", "[1]"; empty for the top record
    std::string message;        // "missing field `email`"
    bool has_position = false;  // JSON bodies only
    std::size_t line = 0;
    std::size_t column = 0;

    // "<path>: <message> at line <l> column <c>", the path part only when not
    // empty, the position part only for bodies.
    std::string text() const;
};

}  // namespace korvi::json
