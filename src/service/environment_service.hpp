#pragma once

#include "db/app_state.hpp"
#include "db/store.hpp"
#include "models/dto/environment_dto.hpp"
#include "models/replies/environment_detail.hpp"
#include "models/rows/env_key_value_row.hpp"
#include "models/rows/environment_row.hpp"
#include "service/workspace_access.hpp"
#include "utils/task.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

// Environments and their key-value variables, for the signed-in caller. Each
// operation chooses its store once (the cloud database when connected, else
// the primary SQLite database), throws AppError and sees no HTTP types.
//
// An environment is reached only through its workspace: every row of a
// workspace where the caller is a member or more, and in a shared workspace
// (ws_dev, ws_default, those of the shared owners) only the caller's own. A
// row the caller does not reach answers as a missing one. A variable is
// reached when its environment is.
namespace korvi::service::environment_service {

using workspace_access::Caller;

// The caller's environment of that name in the workspace (its id or name,
// trimmed; else the caller's first workspace, else ws_default), created when
// there is none, else its colour and icon refreshed from the body. A
// workspace id the caller cannot use is refused with 403 before any write.
Task<models::EnvironmentRow> create_environment(const db::AppState& state, const Caller& caller,
                                                const models::CreateEnvironmentDto& dto);
// The environments of a workspace (trimmed; on PostgreSQL also the workspaces
// of that name), else the caller's own; by name. On SQLite one row per name.
Task<std::vector<models::EnvironmentRow>> list_environments(const db::AppState& state, const Caller& caller,
                                                            const std::optional<std::string>& workspace_id);
// By id, else by name (the key as given); 404 "Environment not found with id
// or name: <key>".
Task<models::EnvironmentRow> get_environment(const db::AppState& state, const Caller& caller,
                                             const std::string& key);
// Name, colour and icon from the body where it has them.
Task<models::EnvironmentRow> update_environment(const db::AppState& state, const Caller& caller,
                                                const std::string& key, const models::UpdateEnvironmentDto& dto);
// Removes the one environment the key finds (on SQLite trimmed, the name in
// any ASCII case) with its variables, folders and saved requests. Whether
// one went.
Task<bool> delete_environment(const db::AppState& state, const Caller& caller, const std::string& key);
// The environment with its variables by key: all on PostgreSQL, the active
// ones on SQLite.
Task<models::EnvironmentDetail> get_environment_detail(const db::AppState& state, const Caller& caller,
                                                       const std::string& key);

// A new variable of the caller in a reachable environment (on SQLite named by
// id or name, and the existing variable of that key updated and reactivated
// instead).
Task<models::EnvKeyValueRow> create_key_value(const db::AppState& state, const Caller& caller,
                                              const models::CreateEnvKeyValueDto& dto);
// The environment's variables by key: all on PostgreSQL (by id), the active
// ones on SQLite (by id or name); [] for an environment the caller does not reach.
Task<std::vector<models::EnvKeyValueRow>> list_key_values(const db::AppState& state, const Caller& caller,
                                                          const std::string& environment_key);
Task<models::EnvKeyValueRow> update_key_value(const db::AppState& state, const Caller& caller,
                                              const std::string& id, const models::UpdateEnvKeyValueDto& dto);
// By id (trimmed on SQLite); whether one went.
Task<bool> delete_key_value(const db::AppState& state, const Caller& caller, const std::string& id);

// The statements behind the list by workspace and the detail, with the binds
// of workspace_access::condition_params and then the workspace id or the key
// (benchmarks run them alone).
const db::Statement& list_by_workspace_statement();
const db::Statement& find_statement();
const db::Statement& detail_key_values_statement();

}  // namespace korvi::service::environment_service
