#pragma once

#include "db/app_state.hpp"
#include "db/store.hpp"
#include "models/dto/account_dto.hpp"
#include "models/rows/user_mapping_detail_row.hpp"
#include "models/rows/user_mapping_row.hpp"
#include "models/rows/user_row.hpp"
#include "utils/task.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// User records and user-to-user mappings, and the account lookups the sign-in
// family shares. Every operation throws AppError; none sees HTTP types.
namespace korvi::service::user_service {

Task<models::UserRow> create_user(const db::AppState& state, const models::CreateUserMasterDto& dto);
Task<std::vector<models::UserRow>> list_users(const db::AppState& state);
Task<models::UserRow> get_local_user_by_id(const db::SqlitePool& pool, std::string_view id);
Task<models::UserMappingRow> invite_user(const db::AppState& state, const models::InviteRequest& dto);
Task<std::vector<models::UserMappingDetailRow>> list_user_mappings(const db::AppState& state,
                                                                   std::string_view user_id);

// The account for an address in the store: on the cloud as sent, locally
// trimmed; letter case ignored (SQL LOWER) on both.
Task<std::optional<models::UserRow>> find_account(const db::Store& store, std::string_view email);
// The account for the address exactly as sent (letter case ignored).
Task<std::optional<models::UserRow>> find_account_as_sent(const db::Store& store, std::string_view email);
// The account with this id.
Task<std::optional<models::UserRow>> find_account_by_id(const db::Store& store, std::string_view id);
// The local account for an e-mail: trimmed, ASCII letter case ignored.
Task<std::optional<models::UserRow>> find_local_user_by_email(const db::SqlitePool& pool,
                                                              std::string_view email);
// Copies a row just written to the cloud into the local store (matched by
// e-mail, else by id).
Task<void> mirror_user_to_local(const db::SqlitePool& pool, const models::UserRow& row);
// The same, a failed copy ignored: the cloud write stands.
Task<void> mirror_quietly(const db::SqlitePool& pool, const models::UserRow& row);

}  // namespace korvi::service::user_service
