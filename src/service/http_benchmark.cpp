#include "service/http_benchmark.hpp"

#include "service/http_client_service.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <numeric>
#include <utility>
#include <vector>

namespace korvi::service::http_client_service {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::uint64_t whole_ms_since(Clock::time_point start) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Halves away from zero, to one decimal.
double round1(double x) { return std::round(x * 10) / 10; }

// A run's outcome as joined: abnormal when its task ended with an exception.
struct Joined {
    BenchmarkRun run;
    bool abnormal = false;
};

// A started run: the loop it runs on and the signal that cancels it there.
struct Started {
    asio::any_io_executor loop;
    std::shared_ptr<asio::cancellation_signal> stop = std::make_shared<asio::cancellation_signal>();
    bool done = false;
};

// What the runs share with the benchmark: their outcomes in start order and
// one message per finished run (the permit coming back). Runs own it too, so
// that it outlives a benchmark abandoned by its client.
struct Runs {
    Runs(const asio::any_io_executor& executor, std::size_t n) : outcomes(n), started(n), finished(executor, n) {}
    std::vector<Joined> outcomes;
    std::vector<Started> started;
    asio::experimental::channel<void(boost::system::error_code)> finished;

    // Cancels the runs still going, each on its own loop.
    void stop_all() {
        for (Started& s : started)
            if (s.loop && !s.done)
                asio::post(s.loop, [stop = s.stop] { stop->emit(asio::cancellation_type::terminal); });
    }
};

// Read without a lock, and a running benchmark keeps a reference to the vector across its waits,
// so it must not be replaced while one runs.
std::vector<asio::any_io_executor>& run_loops() {
    static std::vector<asio::any_io_executor> loops;
    return loops;
}

// Nearest rank on an ascending list: with 10 values and p = 0.9 the index is 9 - 1 = 8, the ninth
// smallest.
std::uint64_t percentile(const std::vector<std::uint64_t>& sorted, double p) {
    if (sorted.empty()) return 0;
    double i = std::round(static_cast<double>(sorted.size()) * p) - 1;
    return sorted[i < 0 ? 0 : static_cast<std::size_t>(i)];
}

models::BenchmarkResultPayload figures(const std::vector<Joined>& outcomes, std::uint64_t duration_ms) {
    models::BenchmarkResultPayload result;
    result.total_requests = outcomes.size();
    result.total_duration_ms = duration_ms;
    std::vector<std::uint64_t> latencies;
    latencies.reserve(outcomes.size());
    for (const Joined& o : outcomes) {
        // A run that ended with an exception counts as 0 ms and gets no status code entry; a
        // failed execution keeps its time and is counted under code 0.
        latencies.push_back(o.abnormal ? 0 : o.run.latency_ms);
        if (o.abnormal) {
            ++result.failed_requests;
        } else if (o.run.status) {
            ++result.successful_requests;
            ++result.status_codes[*o.run.status];
        } else {
            ++result.failed_requests;
            ++result.status_codes[0];
        }
    }
    // A duration of 0 ms would divide by zero, so the rate keeps its default. Only successes
    // count: 50 in 400 ms give 125.0.
    if (duration_ms > 0) {
        result.requests_per_sec =
            round1(static_cast<double>(result.successful_requests) / (static_cast<double>(duration_ms) / 1000));
    }
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        result.min_latency_ms = latencies.front();
        result.max_latency_ms = latencies.back();
        double sum = std::accumulate(latencies.begin(), latencies.end(), 0.0);
        result.avg_latency_ms = round1(sum / static_cast<double>(latencies.size()));
    }
    result.p50_latency_ms = percentile(latencies, 0.5);
    result.p90_latency_ms = percentile(latencies, 0.9);
    result.p99_latency_ms = percentile(latencies, 0.99);
    return result;
}

}  // namespace

asio::awaitable<BenchmarkRun> run_benchmark_request(models::HttpRequestPayload request, std::string user) {
    const auto started = Clock::now();
    BenchmarkRun run;
    Task<StatusOutcome> pending = execute_for_status(std::move(request), std::move(user));
    StatusOutcome outcome = co_await std::move(pending);
    const auto ran = Clock::now() - started - outcome.waited;
    run.latency_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(ran).count()));
    run.status = outcome.status;
    co_return run;
}

void spread_benchmark_runs(std::vector<asio::any_io_executor> loops) { run_loops() = std::move(loops); }

asio::awaitable<models::BenchmarkResultPayload> benchmark(models::BenchmarkRequestPayload payload, std::string user) {
    const std::size_t n = std::clamp<std::uint64_t>(payload.total_requests, 1, kMaxBenchmarkRuns);
    const std::size_t permits =
        std::min<std::size_t>(std::clamp<std::uint64_t>(payload.concurrency, 1, kMaxBenchmarkConcurrency), n);
    auto home = co_await asio::this_coro::executor;
    const std::vector<asio::any_io_executor>& loops = run_loops();
    auto runs = std::make_shared<Runs>(home, n);
    const auto start = Clock::now();

    std::size_t in_flight = 0;
    try {
        for (std::size_t i = 0; i < n; ++i) {
            // A permit first: at most `permits` executions at once.
            if (in_flight == permits) {
                co_await runs->finished.async_receive(asio::use_awaitable);
                --in_flight;
            }
            // Outcomes are recorded on this loop, whichever loop the run took.
            auto done = [runs, i, home](std::exception_ptr failure, BenchmarkRun run) {
                asio::dispatch(home, [runs, i, failure, run] {
                    runs->outcomes[i] = Joined{.run = run, .abnormal = failure != nullptr};
                    runs->started[i].done = true;
                    runs->finished.try_send(boost::system::error_code{});
                });
            };
            Started& started = runs->started[i];
            started.loop = loops.empty() ? home : loops[i % loops.size()];
            Task<BenchmarkRun> one = run_benchmark_request(payload.request, user);
            asio::co_spawn(started.loop, std::move(one),
                           asio::bind_cancellation_slot(started.stop->slot(), std::move(done)));
            ++in_flight;
        }
        while (in_flight > 0) {
            co_await runs->finished.async_receive(asio::use_awaitable);
            --in_flight;
        }
    } catch (...) {
        // The client left: its runs' transfers go too.
        runs->stop_all();
        throw;
    }
    co_return figures(runs->outcomes, whole_ms_since(start));
}

}  // namespace korvi::service::http_client_service
