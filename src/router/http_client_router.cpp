#include "router/http_client_router.hpp"

#include "json/writer.hpp"
#include "service/code_snippets.hpp"
#include "service/http_benchmark.hpp"
#include "service/http_client_service.hpp"
#include "service/response_diff.hpp"
#include "utils/offload.hpp"
#include "utils/task.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace korvi::router::http_client_router {

namespace hs = service::http_client_service;

namespace {

// Whose transfers these are; the token middleware let only signed-in callers through.
std::string transfer_owner(const http::Request& req) {
    const models::AuthenticatedUser* user = signed_in_user(req);
    return user ? user->id : std::string();
}

}  // namespace

Reply execute(const db::AppState&, http::Request& req, models::HttpRequestPayload& payload) {
    Task<hs::Execution> pending = hs::execute(std::move(payload), transfer_owner(req));
    hs::Execution run = co_await std::move(pending);
    if (run.response) {
        std::optional<std::string> text = co_await hs::reply_json(run);
        if (text) {
            http::Response reply = http::Response::json(std::move(*text));
            // The reply's room in the response budget goes back once it is written.
            reply.hold = std::make_shared<http_client::ResponseMemory>(std::move(run.memory));
            co_return reply;
        }
    }
    co_return http::Response::text(std::move(run.failure), 400);
}

namespace {

// Larger inputs are compared or written out, and the reply's JSON made, on
// the response workers: a diff of 2 MiB takes tens of milliseconds.
constexpr std::size_t kInlineBytes = 64 * 1024;

template <class Make>
Reply json_reply_of(std::size_t input_bytes, Make make) {
    if (input_bytes <= kInlineBytes) co_return json_reply(make());
    auto job = [make = std::move(make)]() mutable { return json::to_string(make()); };
    std::string text = co_await util::run_blocking(hs::response_workers(), std::move(job));
    co_return http::Response::json(std::move(text));
}

Task<models::BenchmarkResultPayload> benchmark(const db::AppState&, http::Request& req,
                                               models::BenchmarkRequestPayload& payload) {
    Task<models::BenchmarkResultPayload> pending = hs::benchmark(std::move(payload), transfer_owner(req));
    co_return co_await std::move(pending);
}

Reply diff(const db::AppState&, models::DiffRequestPayload& payload) {
    // Measured before the payload is moved into make. The sum counts: bodies of 40 KiB and 30 KiB
    // give 70 KiB and go to the workers, though either alone would run inline.
    std::size_t size = payload.previous_body.size() + payload.current_body.size();
    auto make = [payload = std::move(payload)]() mutable { return hs::diff_responses(std::move(payload)); };
    Reply reply = json_reply_of(size, std::move(make));
    co_return co_await std::move(reply);
}

Reply snippets(const db::AppState&, models::HttpRequestPayload& payload) {
    // An estimate from the text parts, with an absent body counted as 0; it only chooses the
    // thread. It too must come before the move below.
    std::size_t size = payload.url.size() + payload.method.size() + (payload.body ? payload.body->size() : 0);
    for (const auto& [name, value] : payload.headers) size += name.size() + value.size();
    auto make = [payload = std::move(payload)]() mutable { return hs::generate_snippets(std::move(payload)); };
    Reply reply = json_reply_of(size, std::move(make));
    co_return co_await std::move(reply);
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
