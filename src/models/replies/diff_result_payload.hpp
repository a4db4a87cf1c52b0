/*
 * Holds the outcome of a comparison and declares the serializer with its two single-member
 * helpers.
 */
#pragma once

#include "json/writer.hpp"
#include "models/replies/diff_line.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace korvi::models {

// The reply of comparing two responses.
struct DiffResultPayload {
    bool has_changes = false;
    std::uint64_t lines_added = 0;
    std::uint64_t lines_removed = 0;
    std::uint64_t lines_unchanged = 0;
    // Signed, unlike the line counts, so the difference can go either way.
    std::int64_t time_diff_ms = 0;
    double size_diff_kb = 0;
    bool status_changed = false;
    // An empty status is distinct from a status of 0.
    std::optional<std::uint16_t> previous_status;
    std::optional<std::uint16_t> current_status;
    std::vector<DiffLine> diff_lines;

    void serialize(json::Writer& w) const;
    // Adds to an object that is already open and leaves it open.
    void serialize_time_diff_ms_field(json::Writer& w) const;
    void serialize_diff_lines_field(json::Writer& w) const;
};

}  // namespace korvi::models
