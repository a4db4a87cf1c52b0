#pragma once

#include "models/dto/execution_dto.hpp"
#include "models/replies/http_response_payload.hpp"
#include "utils/http_client/response_memory.hpp"
#include "utils/task.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// Executing a user's HTTP request: the request is checked and sent on the
// worker's outgoing client, the response decoded, measured and graded. No
// store is read. Failures are texts the route answers as they stand.
namespace korvi::service::http_client_service {

// More distinct header names than this fail the execution.
inline constexpr std::size_t kMaxRequestHeaders = 32'768;
// Without timeout_ms.
inline constexpr std::uint64_t kDefaultTimeoutMs = 30'000;

// The timeout a request runs with: timeout_ms, else the default, at most
// `cap` (http_client::ClientOptions::max_timeout_ms).
std::uint64_t effective_timeout_ms(std::optional<std::uint64_t> timeout_ms, std::uint64_t cap);

// The outcome of one execution: the reply, or the failure text. It holds its
// share of the response budget until it is destroyed.
struct Execution {
    std::optional<models::HttpResponsePayload> response;
    std::string failure;
    http_client::ResponseMemory memory;
};

// `user` is whose transfer it is, for the per-user bound on transfers in
// flight. A cancelled execution lets its transfer go at once.
Task<Execution> execute(models::HttpRequestPayload payload, std::string user);

// The same execution as far as the response's status: the body is only
// counted (the same bounds apply), never decoded or kept. For the benchmark's
// runs, which keep only status and latency.
struct StatusOutcome {
    std::optional<std::uint16_t> status;  // none when the execution failed
    std::string failure;
    // Spent waiting for a transfer slot (a benchmark run's latency leaves it out).
    std::chrono::steady_clock::duration waited{};
};
Task<StatusOutcome> execute_for_status(models::HttpRequestPayload payload, std::string user);

// The threads for CPU work on large bodies (decoding, encoding, JSON, the
// diff and snippet texts), so that it never holds up a network thread.
boost::asio::thread_pool& response_workers();

// The reply's JSON text, its room taken from the execution's share first; the
// payload is freed once written. Nothing, with the failure text set, when the
// budget has no room.
Task<std::optional<std::string>> reply_json(Execution& execution);

}  // namespace korvi::service::http_client_service
