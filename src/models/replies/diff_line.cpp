/*
 * Writes one compared line as an object; DiffResultPayload keeps these in its diff_lines list.
 */
#include "models/replies/diff_line.hpp"

namespace korvi::models {

void DiffLine::serialize(json::Writer& w) const {
    w.begin_object()
        .field("line_number", line_number)
        .field("change_type", change_type)
        .field("content", content)
        .end_object();
}

}  // namespace korvi::models
