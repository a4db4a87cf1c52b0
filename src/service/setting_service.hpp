#pragma once

#include "db/app_state.hpp"
#include "models/dto/auxiliary_dto.hpp"
#include "models/rows/app_setting_row.hpp"
#include "utils/task.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>

// One settings record per user: two version texts stored as sent. Each
// operation chooses its store once; throws AppError; sees no HTTP types.
namespace korvi::service::setting_service {

// The user's record, or none.
Task<std::optional<models::AppSettingRow>> get_setting(const db::AppState& state, std::string_view user_id);

// Writes both versions of the user's record (an absent one becomes null),
// creating it under a new id on the first save, and returns it as stored.
// Saves of one user take turns, so two first saves leave one record.
Task<models::AppSettingRow> save_setting(const db::AppState& state, const models::SaveSettingRequest& request);

}  // namespace korvi::service::setting_service
