#include "service/http_benchmark.hpp"

#include "json/writer.hpp"
#include "service/http_client_service.hpp"
#include "support/run_async.hpp"
#include "support/scripted_target.hpp"
#include "support/silent_target.hpp"
#include "utils/http_client/options.hpp"
#include "utils/http_client/response_memory.hpp"
#include "utils/http_client/transfer_slots.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <numeric>
#include <thread>

namespace korvi::service::http_client_service {
namespace {

using http_client::client_options;
using http_client::ClientOptions;
using http_client::response_memory_in_use;
using http_client::set_client_options;
using http_client::transfers_in_flight;
using testing::ScriptedTarget;

models::BenchmarkRequestPayload benchmark_of(std::string method, std::string url, std::uint64_t total,
                                             std::uint64_t concurrency) {
    models::BenchmarkRequestPayload p;
    p.request.method = std::move(method);
    p.request.url = std::move(url);
    p.total_requests = total;
    p.concurrency = concurrency;
    return p;
}

// A sorted map, so the comparison does not depend on the order in which the payload holds its
// codes.
std::map<std::uint16_t, std::uint64_t> codes(const models::BenchmarkResultPayload& r) {
    return {r.status_codes.begin(), r.status_codes.end()};
}

// On the caller's loop alone, or spread over it and a second loop (each loop
// with its own client, as the server's workers).
class HttpBenchmark : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) spread_benchmark_runs({other_.io().get_executor(), runner_.io().get_executor()});
    }
    void TearDown() override {
        spread_benchmark_runs({});
        set_client_options({});
    }
    models::BenchmarkResultPayload run(models::BenchmarkRequestPayload p) { return runner_.run(benchmark(std::move(p), "usr_test")); }

    // Members are destroyed in reverse order, so the target outlives both loops that send to it.
    ScriptedTarget target_;
    test::AsyncRunner runner_{1};
    // Goes first: its runs report back to runner_.
    test::AsyncRunner other_{1};
};

// Counts below 1 are raised to 1 and large ones cut: 1000 runs at concurrency 100 become 200 runs
// at 50. Concurrency is also held to the run count, so 3 runs at 10 give at most 3 in flight.
TEST_P(HttpBenchmark, CountsRunsWithinTheirBounds) {
    struct Case {
        const char* name;
        std::string method, path;
        std::uint64_t total, concurrency;
        std::uint64_t runs;
        int most_in_flight;  // at the target
        std::map<std::uint16_t, std::uint64_t> codes;
    } cases[] = {
        {"zeros run once", "GET", "/p", 0, 0, 1, 1, {{200, 1}}},
        {"counts are capped", "GET", "/delay/100", 1000, 100, 200, 50, {{200, 200}}},
        {"no more permits than runs", "GET", "/delay/100", 3, 10, 3, 3, {{200, 3}}},
        {"a 404 is a success", "GET", "/status/404", 7, 3, 7, 3, {{404, 7}}},
    };
    for (const auto& c : cases) {
        // The request list and the in-flight peak would otherwise carry over from the previous
        // case.
        target_.clear();
        auto r = run(benchmark_of(c.method, target_.url(c.path), c.total, c.concurrency));
        EXPECT_EQ(r.total_requests, c.runs) << c.name;
        EXPECT_EQ(r.successful_requests, c.runs) << c.name;
        EXPECT_EQ(r.failed_requests, 0u) << c.name;
        EXPECT_EQ(codes(r), c.codes) << c.name;
        EXPECT_EQ(target_.requests().size(), c.runs) << c.name;
        EXPECT_LE(target_.most_in_flight(), c.most_in_flight) << c.name;
        // Runs of 100 ms with every permit in use reach the permit count at the target.
        if (c.path == "/delay/100") {
            // Integer arithmetic leaves some room for timing: a limit of 50 must reach 40, a limit
            // of 3 must reach 2.
            EXPECT_GE(target_.most_in_flight(), c.most_in_flight * 4 / 5) << c.name;
        }
    }
    EXPECT_EQ(response_memory_in_use(), 0u);
}

TEST_P(HttpBenchmark, FailedRunsCountUnderStatusZero) {
    struct Case {
        const char* name;
        std::string method, url;
        // An invalid method gets just 5 ms, since it should fail without any network work.
        std::uint64_t slowest_ms;
    } cases[] = {
        {"refused port", "GET", "http://127.0.0.1:1/", 1000},
        {"invalid method", "GE T", target_.url("/p"), 5},
    };
    for (const auto& c : cases) {
        auto r = run(benchmark_of(c.method, c.url, 4, 2));
        EXPECT_EQ(r.total_requests, 4u) << c.name;
        EXPECT_EQ(r.successful_requests, 0u) << c.name;
        EXPECT_EQ(r.failed_requests, 4u) << c.name;
        EXPECT_EQ(codes(r), (std::map<std::uint16_t, std::uint64_t>{{0, 4}})) << c.name;
        // Four runs were made, yet the rate is zero: failed runs do not count towards it.
        EXPECT_EQ(r.requests_per_sec, 0.0) << c.name;
        EXPECT_LE(r.max_latency_ms, c.slowest_ms) << c.name;
    }
    EXPECT_TRUE(target_.requests().empty());
}

TEST_P(HttpBenchmark, LatencyFigures) {
    // One at a time: the k-th run waits kWaits[k] ms at the target.
    constexpr std::uint64_t kWaits[] = {70, 10, 100, 40, 20, 90, 30, 60, 50, 80};
    using Clock = std::chrono::steady_clock;
    const auto before = Clock::now();
    auto r = run(benchmark_of("GET", target_.url("/sched"), 10, 1));
    const auto after = Clock::now();
    ASSERT_EQ(r.successful_requests, 10u);
    auto seen = target_.requests();
    ASSERT_EQ(seen.size(), 10u);
    EXPECT_EQ(target_.most_in_flight(), 1);

    // Each run's latency lies between its wait and the time from the previous
    // run's reply (or the call) to the next run's request (or the return):
    // the runs take turns. A busy machine widens the bounds, never breaks them.
    std::vector<std::uint64_t> low, high;
    for (std::size_t k = 0; k < 10; ++k) {
        const auto began = k == 0 ? before : seen[k - 1].received + std::chrono::milliseconds(kWaits[k - 1]);
        const auto ended = k == 9 ? after : seen[k + 1].received;
        low.push_back(kWaits[k]);
        high.push_back(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(ended - began).count()));
    }
    std::sort(low.begin(), low.end());
    std::sort(high.begin(), high.end());
    // Nearest rank: p50 is the 5th of the ten, p90 the 9th, p99 the 10th.
    auto within = [](double got, double lo, double hi) { return lo <= got && got <= hi; };
    EXPECT_PRED3(within, r.min_latency_ms, low[0], high[0]);
    EXPECT_PRED3(within, r.p50_latency_ms, low[4], high[4]);
    EXPECT_PRED3(within, r.p90_latency_ms, low[8], high[8]);
    EXPECT_PRED3(within, r.p99_latency_ms, low[9], high[9]);
    EXPECT_EQ(r.max_latency_ms, r.p99_latency_ms);
    auto mean = [](const std::vector<std::uint64_t>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / 10; };
    EXPECT_PRED3(within, r.avg_latency_ms, mean(low) - 0.05, mean(high) + 0.05);  // one decimal
    EXPECT_PRED3(within, r.total_duration_ms, 550,
                 std::chrono::duration_cast<std::chrono::milliseconds>(after - before).count());

    // The reply's keys, status codes as decimal text.
    std::string reply = json::to_string(r);
    EXPECT_EQ(reply.substr(0, 46), R"({"total_requests":10,"successful_requests":10,)");
    EXPECT_NE(reply.find(R"("status_codes":{"200":10}})"), std::string::npos) << reply;
}

TEST_P(HttpBenchmark, AnAbandonedBenchmarkStartsNoMoreRuns) {
    boost::asio::cancellation_signal stop;
    std::promise<void> ended;
    auto done = [&ended](std::exception_ptr, models::BenchmarkResultPayload) { ended.set_value(); };
    boost::asio::co_spawn(runner_.io(), benchmark(benchmark_of("GET", target_.url("/delay/50"), 200, 2), "usr_test"),
                          boost::asio::bind_cancellation_slot(stop.slot(), std::move(done)));
    std::this_thread::sleep_for(std::chrono::milliseconds(130));
    boost::asio::post(runner_.io(), [&stop] { stop.emit(boost::asio::cancellation_type::terminal); });
    ended.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::size_t seen = target_.requests().size();
    EXPECT_GE(seen, 2u);
    EXPECT_LE(seen, 8u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(target_.requests().size(), seen);  // the started runs ended, no new ones came
}

TEST_P(HttpBenchmark, AnAbandonedBenchmarkEndsTheTransfersOfItsRuns) {
    testing::SilentTarget silent;
    auto p = benchmark_of("GET", silent.url(), 200, 5);
    p.request.timeout_ms = 60'000;
    boost::asio::cancellation_signal stop;
    std::promise<void> ended;
    auto done = [&ended](std::exception_ptr, models::BenchmarkResultPayload) { ended.set_value(); };
    boost::asio::post(runner_.io(), [&] {
        boost::asio::co_spawn(runner_.io(), benchmark(std::move(p), "usr_test"),
                              boost::asio::bind_cancellation_slot(stop.slot(), std::move(done)));
    });
    ASSERT_TRUE(silent.wait_accepted_at_least(5, std::chrono::seconds(5)));
    boost::asio::post(runner_.io(), [&stop] { stop.emit(boost::asio::cancellation_type::terminal); });
    ended.get_future().wait();
    // The runs' connections close; a transfer left to run would hold its
    // connection for its whole minute.
    EXPECT_TRUE(silent.wait_open_at_most(0, std::chrono::seconds(10)));
    EXPECT_EQ(silent.accepted(), 5);
    EXPECT_TRUE(silent.wait_open_at_most(0, std::chrono::seconds(1)));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (transfers_in_flight() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(transfers_in_flight(), 0u);
}

TEST_P(HttpBenchmark, ARunCountsTheBodyWithoutHoldingOrDecodingIt) {
    // The response budget has no room for these bodies: an execution that
    // kept them would fail.
    ClientOptions options;
    options.memory_limit = 1000;
    set_client_options(options);
    auto r = run(benchmark_of("GET", target_.url("/bytes/5000"), 4, 2));
    EXPECT_EQ(r.successful_requests, 4u);
    EXPECT_EQ(codes(r), (std::map<std::uint16_t, std::uint64_t>{{200, 4}}));
    EXPECT_EQ(response_memory_in_use(), 0u);
}

TEST_P(HttpBenchmark, TheWaitForATransferSlotIsNoPartOfTheLatency) {
    ClientOptions options;
    options.transfers = {.total = 1, .per_user = 1};
    set_client_options(options);
    // Two at once, one slot: each run waits for the other's 300 ms.
    auto r = run(benchmark_of("GET", target_.url("/delay/300"), 4, 2));
    EXPECT_EQ(r.successful_requests, 4u);
    EXPECT_EQ(target_.most_in_flight(), 1);
    EXPECT_GE(r.total_duration_ms, 4 * 300u);
    // A run that counted its wait would take two delays.
    EXPECT_LT(r.max_latency_ms, 600u);
    EXPECT_GE(r.min_latency_ms, 300u);
}

INSTANTIATE_TEST_SUITE_P(Loops, HttpBenchmark, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Spread" : "CallersLoop"; });

}  // namespace
}  // namespace korvi::service::http_client_service
