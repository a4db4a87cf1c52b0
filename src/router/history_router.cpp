#include "router/history_router.hpp"

#include "models/dto/history_dto.hpp"
#include "models/query.hpp"
#include "router/route_support.hpp"
#include "service/history_service.hpp"
#include "utils/task.hpp"

#include <string>
#include <utility>
#include <vector>

namespace korvi::router::history_router {
namespace {

namespace hs = service::history_service;
using http::Request;
using models::HistoryRow;

Task<HistoryRow> create_history(const db::AppState& state, Request& req, models::CreateHistoryDto& dto) {
    // The checked id is written back because the whole dto is handed to the service: "usr_default"
    // or an empty name never gets past this line.
    dto.user_id = acting_user_id(req, dto.user_id);
    co_return co_await hs::create_history(state, std::move(dto));
}

Task<std::vector<HistoryRow>> list_history(const db::AppState& state, Request& req, models::HistoryQuery& query) {
    std::string user_id = acting_user_id(req, query.user_id);
    // Only an absent limit takes the default; a given one, 0 included, is passed on unchanged.
    co_return co_await hs::list_history(state, std::move(user_id), query.limit.value_or(hs::kDefaultListLimit));
}

// The query's limit is read and not used.
Task<bool> clear_history(const db::AppState& state, Request& req, models::HistoryQuery& query) {
    std::string user_id = acting_user_id(req, query.user_id);
    co_return co_await hs::clear_history(state, std::move(user_id));
}

// Two inputs meet here: the entry's id from the path and the user from the query. Both go to the
// service, so the entry is named together with its user.
Task<bool> delete_history(const db::AppState& state, Request& req, models::UserIdQuery& query) {
    std::string id(req.path_param("id"));
    std::string user_id = acting_user_id(req, query.user_id);
    co_return co_await hs::delete_history(state, std::move(id), std::move(user_id));
}

}  // namespace

http::Router routes(db::AppState state) {
    http::Router r;
    r.post("/history", json_route<models::CreateHistoryDto>(state, create_history));
    r.get("/history", query_route<models::HistoryQuery>(state, list_history));
    r.del("/history", query_route<models::HistoryQuery>(state, clear_history));
    r.del("/history/{id}", query_route<models::UserIdQuery>(state, delete_history));
    return r;
}

}  // namespace korvi::router::history_router
