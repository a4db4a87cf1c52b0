#include "router/document_router.hpp"

#include "models/dto/auxiliary_dto.hpp"
#include "models/query.hpp"
#include "router/route_support.hpp"
#include "service/document_service.hpp"
#include "utils/task.hpp"

#include <string>
#include <vector>

namespace korvi::router::document_router {
namespace {

namespace ds = service::document_service;
using http::Request;
using models::DocumentRow;

Task<DocumentRow> add(const db::AppState& state, Request& req, models::AddDocumentRequest& dto) {
    // The service gets this id and not the client's text: "usr_default" sent by the signed-in user
    // "u1" becomes "u1".
    std::string user_id = acting_user_id(req, dto.user_id);
    co_return co_await ds::add_document(state, user_id, dto.url);
}

Task<std::vector<DocumentRow>> list(const db::AppState& state, Request& req, models::UserIdQuery& query) {
    std::string user_id = acting_user_id(req, query.user_id);
    co_return co_await ds::list_documents(state, user_id);
}

}  // namespace

http::Handler add_document(db::AppState state) { return json_route<models::AddDocumentRequest>(std::move(state), add); }

http::Handler list_documents(db::AppState state) { return query_route<models::UserIdQuery>(std::move(state), list); }

}  // namespace korvi::router::document_router
