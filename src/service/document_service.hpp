#pragma once

#include "db/app_state.hpp"
#include "models/rows/document_row.hpp"
#include "utils/task.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

// A user's document links: a URL filed under a user id, stored as sent and
// never fetched. Each operation chooses its store once; throws AppError; sees
// no HTTP types.
namespace korvi::service::document_service {

// A new document under a new id.
Task<models::DocumentRow> add_document(const db::AppState& state, const std::string& user_id, const std::string& url);

// The user's documents (exact id), in the engine's order.
Task<std::vector<models::DocumentRow>> list_documents(const db::AppState& state, const std::string& user_id);

}  // namespace korvi::service::document_service
