#pragma once

#include "db/app_state.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace korvi::db {

// {"timestamp":<ms since the epoch>,"type":"...","workspace_id":"..."}, compact.
std::string workspace_event_text(std::string_view workspace_id, std::string_view event_type,
                                 std::int64_t timestamp_ms);

// Sends the event, stamped with the current time, to every subscribed event
// stream; with none subscribed it is dropped. Never waits, never fails.
void publish_workspace_event(const AppState& state, std::string_view workspace_id, std::string_view event_type);

}  // namespace korvi::db
