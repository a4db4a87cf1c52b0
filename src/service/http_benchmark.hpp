#pragma once

#include "models/dto/execution_dto.hpp"
#include "models/replies/benchmark_result_payload.hpp"
#include "utils/http_client/options.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Running one request many times with bounded concurrency, on the worker's
// outgoing client, and answering latency figures. Nothing is stored.
namespace korvi::service::http_client_service {

inline constexpr std::uint64_t kMaxBenchmarkRuns = 200;
inline constexpr std::uint64_t kMaxBenchmarkConcurrency = 50;
// A benchmark's runs at once never wait on each other for transfer slots.
static_assert(kMaxBenchmarkConcurrency <= http_client::kMinTransfersPerUser);

// One run: the response status (none when the execution failed) and the
// whole milliseconds the execution took. Nothing else of the response is
// kept, so a run holds no share of the response budget once it is counted.
struct BenchmarkRun {
    std::optional<std::uint16_t> status;
    std::uint64_t latency_ms = 0;
};

// One execution as far as its status (the body counted, never decoded); the
// latency leaves out the wait for a transfer slot, as for a permit.
boost::asio::awaitable<BenchmarkRun> run_benchmark_request(models::HttpRequestPayload request, std::string user);

// Never fails: runs that fail are counted. Must be awaited on a worker loop;
// the runs start on the loops given to spread_benchmark_runs in turn, else on
// the caller's. `user` is whose transfers they are. Cancelled (the client
// left), it starts no more runs and cancels those in flight, whose transfers
// end at once.
boost::asio::awaitable<models::BenchmarkResultPayload> benchmark(models::BenchmarkRequestPayload payload,
                                                                 std::string user);

// The worker loops (each with its own outgoing client) that the runs of every
// benchmark are spread over, so that fifty answers arriving together are not
// finished one after the other on one thread. Set at start-up, before
// serving; empty keeps the runs on the caller's loop.
void spread_benchmark_runs(std::vector<boost::asio::any_io_executor> loops);

}  // namespace korvi::service::http_client_service
