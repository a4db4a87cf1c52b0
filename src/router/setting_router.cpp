#include "router/setting_router.hpp"

#include "models/dto/auxiliary_dto.hpp"
#include "models/query.hpp"
#include "router/route_support.hpp"
#include "service/setting_service.hpp"
#include "utils/task.hpp"

#include <optional>

namespace korvi::router::setting_router {
namespace {

namespace ss = service::setting_service;
using http::Request;
using models::AppSettingRow;

Task<AppSettingRow> save_setting(const db::AppState& state, Request& req, models::SaveSettingRequest& dto) {
    dto.user_id = acting_user_id(req, dto.user_id);
    co_return co_await ss::save_setting(state, dto);
}

// Without a Request parameter, invoke picks its two-argument form. The query's user id goes on as
// sent, and an empty result is still written as a 200 JSON reply, not raised as an error.
Task<std::optional<AppSettingRow>> get_setting(const db::AppState& state, models::UserIdQuery& query) {
    co_return co_await ss::get_setting(state, query.user_id);
}

}  // namespace

http::Router routes(db::AppState state) {
    http::Router r;
    r.post("/settings", json_route<models::SaveSettingRequest>(state, save_setting));
    r.get("/settings", query_route<models::UserIdQuery>(state, get_setting));
    return r;
}

}  // namespace korvi::router::setting_router
