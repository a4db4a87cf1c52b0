#pragma once

#include "db/app_state.hpp"
#include "http/handler.hpp"

// The two document handlers, which the root router registers itself at
// "/documents" under "/api", behind the token middleware. Both act for the
// signed-in user.
namespace korvi::router::document_router {

http::Handler add_document(db::AppState state);
http::Handler list_documents(db::AppState state);

}  // namespace korvi::router::document_router
