#include "router/http_client_router.hpp"

#include "service/code_snippets.hpp"
#include "service/http_benchmark.hpp"
#include "service/http_client_service.hpp"
#include "service/response_diff.hpp"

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

namespace {

template <class T>
using Task = boost::asio::awaitable<T>;

Task<models::BenchmarkResultPayload> benchmark(const db::AppState&, models::BenchmarkRequestPayload& payload) {
    co_return co_await hs::benchmark(std::move(payload));
}

Task<models::DiffResultPayload> diff(const db::AppState&, models::DiffRequestPayload& payload) {
    co_return hs::diff_responses(std::move(payload));
}

Task<models::CodeSnippetsPayload> snippets(const db::AppState&, models::HttpRequestPayload& payload) {
    co_return hs::generate_snippets(std::move(payload));
}

}  // namespace

http::Router routes(db::AppState state) {
    http::Router r;
    r.post("/http/execute", json_route<models::HttpRequestPayload>(state, execute));
    r.post("/http/benchmark", json_route<models::BenchmarkRequestPayload>(state, benchmark));
    r.post("/http/diff", json_route<models::DiffRequestPayload>(state, diff));
    r.post("/http/snippets", json_route<models::HttpRequestPayload>(state, snippets));
    return r;
}

}  // namespace korvi::router::http_client_router
