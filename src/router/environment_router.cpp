#include "router/environment_router.hpp"

#include "models/dto/environment_dto.hpp"
#include "models/query.hpp"
#include "router/route_support.hpp"
#include "service/environment_service.hpp"
#include "utils/task.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvi::router::environment_router {
namespace {

namespace es = service::environment_service;
using http::Request;
using models::EnvironmentRow;
using models::EnvKeyValueRow;
using service::workspace_access::Caller;

Task<EnvironmentRow> create_environment(const db::AppState& state, Request& req,
                                        models::CreateEnvironmentDto& dto) {
    // The body may name a user, so that name is put through the acting-user rule. The service
    // receives both the Caller and the unchanged dto; the Caller is the checked identity,
    // dto.user_id is still the client's text.
    Caller caller = acting_caller(req, dto.user_id);
    co_return co_await es::create_environment(state, caller, dto);
}

Task<std::vector<EnvironmentRow>> list_environments(const db::AppState& state, Request& req,
                                                    models::EnvironmentListQuery& query) {
    // Only the user is checked here; the workspace id goes to the service as the query gave it,
    // together with the Caller.
    Caller caller = acting_caller(req, query.user_id);
    co_return co_await es::list_environments(state, caller, query.workspace_id);
}

// The client names no user on this route, so the Caller is simply the signed-in user. The route
// settles who is asking and passes the key on as received.
Task<EnvironmentRow> get_environment(const db::AppState& state, Request& req, std::string& key) {
    Caller caller = acting_caller(req);
    co_return co_await es::get_environment(state, caller, key);
}

Task<EnvironmentRow> update_environment(const db::AppState& state, Request& req,
                                        models::UpdateEnvironmentDto& dto) {
    // The body already takes the input slot of json_route, so the id is read from the request. The
    // copy lives in this coroutine's frame and so outlasts the awaited service call.
    std::string key(req.path_param("id"));
    Caller caller = acting_caller(req);
    co_return co_await es::update_environment(state, caller, key, dto);
}

Task<bool> delete_environment(const db::AppState& state, Request& req, std::string& key) {
    Caller caller = acting_caller(req);
    co_return co_await es::delete_environment(state, caller, key);
}

Task<models::EnvironmentDetail> get_environment_detail(const db::AppState& state, Request& req, std::string& key) {
    Caller caller = acting_caller(req);
    co_return co_await es::get_environment_detail(state, caller, key);
}

Task<EnvKeyValueRow> create_key_value(const db::AppState& state, Request& req, models::CreateEnvKeyValueDto& dto) {
    Caller caller = acting_caller(req, dto.user_id);
    co_return co_await es::create_key_value(state, caller, dto);
}

// The key is that of the environment, not of a variable: GET "/environments/7/key-values" arrives
// here with "7".
Task<std::vector<EnvKeyValueRow>> list_key_values(const db::AppState& state, Request& req,
                                                  std::string& environment_key) {
    Caller caller = acting_caller(req);
    co_return co_await es::list_key_values(state, caller, environment_key);
}

// Here the path id is that of the key-value entry, and no environment key is passed along: the
// service gets the entry's id, the Caller and the new values.
Task<EnvKeyValueRow> update_key_value(const db::AppState& state, Request& req, models::UpdateEnvKeyValueDto& dto) {
    std::string id(req.path_param("id"));
    Caller caller = acting_caller(req);
    co_return co_await es::update_key_value(state, caller, id, dto);
}

Task<bool> delete_key_value(const db::AppState& state, Request& req, std::string& id) {
    Caller caller = acting_caller(req);
    co_return co_await es::delete_key_value(state, caller, id);
}

}  // namespace

// Each helper call copies state into its handler, so the handlers do not depend on this parameter
// after the return.
http::Router routes(db::AppState state) {
    http::Router r;
    r.post("/environments", json_route<models::CreateEnvironmentDto>(state, create_environment));
    r.get("/environments", query_route<models::EnvironmentListQuery>(state, list_environments));
    r.get("/environments/{id}", path_route(state, "id", get_environment));
    r.put("/environments/{id}", json_route<models::UpdateEnvironmentDto>(state, update_environment));
    r.del("/environments/{id}", path_route(state, "id", delete_environment));
    r.get("/environments/{id}/detail", path_route(state, "id", get_environment_detail));
    r.post("/environments/key-values", json_route<models::CreateEnvKeyValueDto>(state, create_key_value));
    // The route table takes one parameter name per position: the environment
    // of the variable list is "{id}" here too.
    r.get("/environments/{id}/key-values", path_route(state, "id", list_key_values));
    // "key-values" is fixed text in the place where other routes have "{id}", and the id follows
    // it: PUT "/environments/key-values/42" hands "42" to update_key_value.
    r.put("/environments/key-values/{id}", json_route<models::UpdateEnvKeyValueDto>(state, update_key_value));
    r.del("/environments/key-values/{id}", path_route(state, "id", delete_key_value));
    return r;
}

}  // namespace korvi::router::environment_router
