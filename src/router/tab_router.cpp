#include "router/tab_router.hpp"

#include "config/app_config.hpp"
#include "error/app_error.hpp"
#include "json/writer.hpp"
#include "models/query.hpp"
#include "router/route_support.hpp"
#include "service/tab_service.hpp"
#include "utils/offload.hpp"

#include <cstdio>

namespace korvi::router::tab_router {
namespace {

namespace ts = service::tab_service;
using http::Request;
using http::Response;
using service::workspace_access::Caller;

// Used only when the query gives no limit; a given value, 0 included, goes to the service
// unchanged.
constexpr std::int64_t kDefaultSyncLogLimit = 100;

// Where these routes name the acting user, the caller's e-mail counts too
// (EmailAccepted::yes).

Reply get_tab(const db::AppState& state, Request& req, std::string& id) {
    Caller caller = acting_caller(req);
    co_return json_reply(co_await ts::get_tab(state, caller, id));
}

Reply list_tabs(const db::AppState& state, Request& req, models::CollectionQuery& query) {
    Caller caller = acting_caller(req, query.user_id, EmailAccepted::yes);
    co_return json_reply(co_await ts::list_tabs(state, caller, query.env_id, std::move(query.workspace_id)));
}

Reply create_tab(const db::AppState& state, Request& req, models::CreateNewTabDto& dto) {
    // The Caller is settled inside the try, so a refused user is logged as well as a service
    // failure. Only AppError is logged; other exceptions pass straight through.
    try {
        // Must come before dto is moved into the service call, because it reads dto.user_id.
        Caller caller = acting_caller(req, dto.user_id, EmailAccepted::yes);
        co_return json_reply(co_await ts::create_tab(state, caller, std::move(dto)));
    } catch (const AppError& e) {
        std::fprintf(stderr, "❌ create_tab_handler ERROR: %s\n", error::fmt_debug(e).c_str());
        // Rethrown as it is: the log line is an addition, and the error still decides the reply.
        throw;
    }
}

// PUT by id: the path parameter, then the JSON body.
template <class Dto, auto Operation>
Reply update_by_id(const db::AppState& state, Request& req) {
    // Operation is a template argument, so the instance is a plain function of state and request
    // that plain_route can call directly. The id is copied into the frame, where it stays valid
    // across the awaits.
    std::string id(req.path_param("id"));
    auto body = http::json_body<Dto>(req);
    // A body that cannot be decoded is answered here, before the user is looked at, in the same
    // order as in json_route.
    if (!body) co_return std::move(body.refusal());
    Caller caller = acting_caller(req);
    co_return json_reply(co_await Operation(state, caller, id, std::move(*body)));
}

Reply list_tabs_with_folder(const db::AppState& state, Request& req, models::CollectionQuery& query) {
    Caller caller = acting_caller(req, query.user_id, EmailAccepted::yes);
    co_return json_reply(
        co_await ts::list_tabs_with_folder(state, caller, query.env_id, std::move(query.workspace_id)));
}

// Takes the same filter as the tab and folder lists: the environment id is passed as it stands,
// and the workspace id is moved out of the query, which is not read again.
Reply get_collection_tree(const db::AppState& state, Request& req, models::CollectionQuery& query) {
    Caller caller = acting_caller(req, query.user_id, EmailAccepted::yes);
    co_return json_reply(co_await ts::get_collection_tree(state, caller, query.env_id, std::move(query.workspace_id)));
}

Reply delete_tab(const db::AppState& state, Request& req, std::string& id) {
    Caller caller = acting_caller(req);
    co_return json_reply(co_await ts::delete_tab(state, caller, id));
}

Reply create_folder(const db::AppState& state, Request& req, models::CreateFolderNameDto& dto) {
    Caller caller = acting_caller(req, dto.user_id, EmailAccepted::yes);
    co_return json_reply(co_await ts::create_folder(state, caller, std::move(dto)));
}

Reply list_folders(const db::AppState& state, Request& req, models::CollectionQuery& query) {
    Caller caller = acting_caller(req, query.user_id, EmailAccepted::yes);
    co_return json_reply(co_await ts::list_folders(state, caller, query.env_id, std::move(query.workspace_id)));
}

// Only the id and the Caller are passed on; what becomes of the tabs in the folder is not decided
// here.
Reply delete_folder(const db::AppState& state, Request& req, std::string& id) {
    Caller caller = acting_caller(req);
    co_return json_reply(co_await ts::delete_folder(state, caller, id));
}

Reply list_sync_logs(const db::AppState& state, Request& req, models::SyncLogQuery& query) {
    Caller caller = acting_caller(req, query.user_id, EmailAccepted::yes);
    co_return json_reply(co_await ts::list_sync_logs(state, caller, query.limit.value_or(kDefaultSyncLogLimit)));
}

Reply get_sync_config(const db::AppState&, Request&) {
    // The configuration is read anew, .env files included: file work.
    auto read = [] { return config::from_env().enable_auto_sync; };
    bool enabled = co_await util::run_blocking(util::blocking_workers(), read);
    json::Writer w;
    w.begin_object().field("enable_auto_sync", enabled).end_object();
    co_return Response::json(std::move(w).take());
}

}  // namespace

http::Router routes(db::AppState state) {
    http::Router r;
    r.post("/folders", json_route<models::CreateFolderNameDto>(state, create_folder));
    r.get("/folders", query_route<models::CollectionQuery>(state, list_folders));
    // The two PUT routes differ only in the template arguments: the dto to decode and the service
    // function to call. They use plain_route because update_by_id reads the path and the body
    // itself.
    r.put("/folders/{id}", plain_route(state, update_by_id<models::UpdateFolderNameDto, ts::update_folder>));
    r.del("/folders/{id}", path_route(state, "id", delete_folder));
    r.post("/tabs", json_route<models::CreateNewTabDto>(state, create_tab));
    r.get("/tabs", query_route<models::CollectionQuery>(state, list_tabs));
    // "with-folder" stands in the position of "{id}" in the tab routes below, so that word is
    // taken as a route name and not as a tab id here.
    r.get("/tabs/with-folder", query_route<models::CollectionQuery>(state, list_tabs_with_folder));
    r.get("/collections/tree", query_route<models::CollectionQuery>(state, get_collection_tree));
    r.get("/sync/logs", query_route<models::SyncLogQuery>(state, list_sync_logs));
    r.get("/sync/config", plain_route(state, get_sync_config));
    r.get("/tabs/{id}", path_route(state, "id", get_tab));
    r.put("/tabs/{id}", plain_route(state, update_by_id<models::UpdateNewTabDto, ts::update_tab>));
    r.del("/tabs/{id}", path_route(state, "id", delete_tab));
    return r;
}

}  // namespace korvi::router::tab_router
