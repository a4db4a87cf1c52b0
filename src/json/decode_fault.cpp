#include "json/decode_fault.hpp"

namespace korvi::json {

std::string DecodeFault::text() const {
    std::string out;
    if (!path.empty()) {
        out += path;
        out += ": ";
    }
    out += message;
    if (has_position) {
        out += " at line ";
        out += std::to_string(line);
        out += " column ";
        out += std::to_string(column);
    }
    return out;
}

}  // namespace korvi::json
