#include "router/http_client_router.hpp"

#include "service/http_client_service.hpp"

#include <memory>

namespace korvi::router::http_client_router {

namespace hs = service::http_client_service;

Reply execute(const db::AppState&, models::HttpRequestPayload& payload) {
    hs::Execution run = co_await hs::execute(std::move(payload));
    if (run.response) {
        std::optional<std::string> text = co_await hs::reply_json(run);
        if (text) {
            http::Response reply = http::Response::json(std::move(*text));
            // The reply's room in the response budget goes back once it is written.
            reply.hold = std::make_shared<hs::ResponseMemory>(std::move(run.memory));
            co_return reply;
        }
    }
    co_return http::Response::text(std::move(run.failure), 400);
}

http::Router routes(db::AppState state) {
    http::Router r;
    r.post("/http/execute", json_route<models::HttpRequestPayload>(state, execute));
    return r;
}

}  // namespace korvi::router::http_client_router
