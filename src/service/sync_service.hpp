#pragma once

#include "db/app_state.hpp"
#include "service/workspace_access.hpp"
#include "utils/task.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

// Connecting a cloud database at run time, and copying a workspace row from it
// into the primary SQLite database. Throws AppError; sees no HTTP types (the
// route decides who may call it).
namespace korvi::service::sync_service {

using workspace_access::Caller;

inline constexpr const char* kLogTarget = "app_lib::service::sync_service";
inline constexpr std::string_view kNotConnected = "PostgreSQL pool is not connected. Call /api/sync/connect first.";

// Opens a pool on the client's URL (only TCP hosts and login parameters; libpq
// reads none of the server's own credentials), brings its schema up to date
// and makes it the cloud store of every later operation. A failure leaves the
// store as it was. Neither the URL nor its password appears in an error.
Task<bool> connect(const db::AppState& state, const std::string& connection_url);

// The cloud row of the workspace (id exactly as given) written over the local
// row of that id, or inserted, keeping the local rows below it; the owner's
// account is copied first when the local store has none (without its token or
// codes). 1 when copied; 0 when the cloud has no such workspace or the caller
// cannot read it; 403 when they may read but not change it; SyncError without
// a cloud store.
Task<std::int64_t> sync_workspace(const db::AppState& state, const Caller& caller, const std::string& workspace_id);

}  // namespace korvi::service::sync_service
