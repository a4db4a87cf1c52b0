/*
 * Splits both bodies into lines and walks them by index, not by a longest match: one line inserted
 * at the top shifts those below it, and they count as changed unless they equal their new
 * neighbour. The line views point into the two normalised strings, so those must outlive the walk.
 * Status, time and size are compared apart from the text, and of these only the status counts
 * towards has_changes.
 */
#include "service/response_diff.hpp"

#include "json/value.hpp"
#include "json/writer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvi::service::http_client_service {
namespace {

// Nesting this deep or deeper is compared as plain text.
constexpr int kJsonDepthLimit = 127;

// Text that does not parse comes back untouched, so a pretty-printed body may be compared with a
// raw one.
std::string normalised(std::string body) {
    std::optional<json::Value> value = json::Value::parse(body, kJsonDepthLimit);
    if (!value) return body;
    return json::to_pretty_string(*value);
}

// Lines end at LF, a CR before it goes with it; a final line ending makes no
// empty last line.
std::vector<std::string_view> lines_of(std::string_view text) {
    // "a\r\n\nb" gives "a", "" and "b"; an empty text gives no lines.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        // Must stop here: npos + 1 wraps to 0, so nothing would be removed and the loop would not
        // end.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace

models::DiffResultPayload diff_responses(models::DiffRequestPayload payload) {
    // Only the bodies are moved out; the payload's other fields are read below.
    const std::string previous = normalised(std::move(payload.previous_body));
    const std::string current = normalised(std::move(payload.current_body));
    const auto before = lines_of(previous);
    const auto after = lines_of(current);

    models::DiffResultPayload result;
    result.diff_lines.reserve(std::max(before.size(), after.size()));
    auto entry = [&result](std::size_t i, const char* kind, std::string_view line) {
        result.diff_lines.push_back({.line_number = i + 1, .change_type = kind, .content = std::string(line)});
    };
    // Lines a, b against a, c, d give unchanged 1, removed 2, added 2, added 3.
    for (std::size_t i = 0; i < before.size() || i < after.size(); ++i) {
        bool has_before = i < before.size(), has_after = i < after.size();
        if (has_before && has_after && before[i] == after[i]) {
            entry(i, "unchanged", before[i]);
            ++result.lines_unchanged;
            continue;
        }
        if (has_before) {
            entry(i, "removed", before[i]);
            ++result.lines_removed;
        }
        if (has_after) {
            entry(i, "added", after[i]);
            ++result.lines_added;
        }
    }

    if (payload.previous_time_ms && payload.current_time_ms) {
        // Wraps around instead of overflowing: the difference as unsigned, then read as signed.
        result.time_diff_ms = static_cast<std::int64_t>(*payload.current_time_ms - *payload.previous_time_ms);
    }
    if (payload.previous_size_kb && payload.current_size_kb) {
        // Rounds to two decimals: 0.266 becomes 26.6, then 27, then 0.27.
        result.size_diff_kb = std::round((*payload.current_size_kb - *payload.previous_size_kb) * 100) / 100;
    }
    result.previous_status = payload.previous_status;
    result.current_status = payload.current_status;
    result.status_changed = payload.previous_status && payload.current_status &&
                            *payload.previous_status != *payload.current_status;
    result.has_changes = result.lines_added > 0 || result.lines_removed > 0 || result.status_changed;
    return result;
}

}  // namespace korvi::service::http_client_service
