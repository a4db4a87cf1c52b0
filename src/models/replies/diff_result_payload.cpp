/*
 * Writes a comparison as one object, in chained runs broken up by two helpers that add their own
 * member to the same writer.
 */
#include "models/replies/diff_result_payload.hpp"

namespace korvi::models {

void DiffResultPayload::serialize(json::Writer& w) const {
    w.begin_object()
        .field("has_changes", has_changes)
        .field("lines_added", lines_added)
        .field("lines_removed", lines_removed)
        .field("lines_unchanged", lines_unchanged);
    // Placed between the line counts and the size difference; moving this call changes the member
    // order.
    serialize_time_diff_ms_field(w);
    w.field("size_diff_kb", size_diff_kb)
        .field("status_changed", status_changed)
        .field("previous_status", previous_status)
        .field("current_status", current_status);
    serialize_diff_lines_field(w);
    w.end_object();
}

// Valid only while serialize has its object open.
void DiffResultPayload::serialize_time_diff_ms_field(json::Writer& w) const { w.field("time_diff_ms", time_diff_ms); }

void DiffResultPayload::serialize_diff_lines_field(json::Writer& w) const { w.field("diff_lines", diff_lines); }

}  // namespace korvi::models
