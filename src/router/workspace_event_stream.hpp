#pragma once

#include "db/app_state.hpp"
#include "db/broadcast_channel.hpp"
#include "http/response.hpp"
#include "router/route_support.hpp"
#include "service/event_stream_slots.hpp"

#include <chrono>
#include <string>
#include <string_view>

// The workspace event stream: server-sent events of the workspace notices on
// AppState::workspace_events. Public (a browser's EventSource sends no
// headers), so a notice carries only a time, its kind and a workspace id;
// publishers must never add names, user ids or content to it.
namespace korvi::router::workspace_router {

inline constexpr std::chrono::milliseconds kKeepAliveInterval{15'000};

// Whether the stream opened for `workspace_id` forwards the channel text
// `text`: not when it is not JSON; yes when it has no text "workspace_id" (or
// an empty one, or is no object), when that id is `workspace_id` byte for
// byte, or when the stream is the "all" stream.
bool filter_workspace_event(std::string_view text, std::string_view workspace_id);

// The event stream reply over `receiver` (subscribed before this is called):
// the "initial" message, then every text the filter passes, unchanged, and a
// ":" comment after each `keep_alive` without an event. It ends when the
// channel closes or the connection cancels it.
// `slot` is the stream's place among those open; the stream holds it while it lives.
http::Response event_stream_reply(db::BroadcastReceiver receiver, std::string workspace_id,
                                  std::chrono::milliseconds keep_alive = kKeepAliveInterval,
                                  service::event_streams::StreamSlot slot = {});

// What a client that finds no place for a stream is told to wait, in seconds.
inline constexpr int kStreamRetryAfterSeconds = 10;

// GET "/workspaces/{id}/events": no workspace check, no SQL. Past the bounds
// on open streams (over the server, per client address) 503 with Retry-After.
Reply stream_workspace_events(const db::AppState& state, http::Request& req, std::string& workspace_id);

}  // namespace korvi::router::workspace_router
