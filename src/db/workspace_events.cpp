/*
 * Builds workspace events as JSON text and hands them to the channel in the application state.
 */
#include "db/workspace_events.hpp"

#include "json/writer.hpp"

#include <chrono>

namespace korvi::db {

std::string workspace_event_text(std::string_view workspace_id, std::string_view event_type,
                                 std::int64_t timestamp_ms) {
    // Keys are written in call order, so reordering these calls changes the text subscribers
    // receive.
    json::Writer w;
    w.begin_object()
        .key("timestamp").integer(timestamp_ms)
        .key("type").string(event_type)
        .key("workspace_id").string(workspace_id)
        .end_object();
    return std::move(w).take();
}

void publish_workspace_event(const AppState& state, std::string_view workspace_id, std::string_view event_type) {
    // The system clock is needed here, as a steady clock does not count from the epoch.
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // Without a subscriber the send fails and the event is lost, as intended.
    state.workspace_events.send(workspace_event_text(workspace_id, event_type, now));
}

}  // namespace korvi::db
