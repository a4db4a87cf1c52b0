// The server-wide bounds, on the real program: each row puts one kind of load
// on a fresh server (small bounds from its settings), checks that /health is
// answered within a bound while the load runs, and that the server's open
// descriptors come back to where they were once the load has gone.
#include "bin/server/process_probe.hpp"
#include "support/leaving_client.hpp"
#include "support/raw_client.hpp"
#include "support/scripted_target.hpp"
#include "support/silent_target.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

namespace korvi::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far above what a loaded machine takes for /health (a few ms); the load
// these rows put on an unbounded server held it for seconds or for good.
constexpr auto kHealthBound = 2s;
// Descriptors the server may open or close of its own meanwhile.
constexpr int kDescriptorSlack = 3;

std::string json_field(const std::string& body, const std::string& name) {
    std::smatch m;
    if (std::regex_search(body, m, std::regex("\"" + name + "\":\"([^\"]+)\""))) return m[1];
    return {};
}

// gzip of `bytes` zero bytes, made a MiB at a time.
std::string gzip_of_zeros(std::size_t bytes) {
    z_stream zs{};
    deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    const std::string chunk(1 << 20, '\0');
    std::string out;
    char buf[65536];
    for (std::size_t done = 0; done <= bytes; done += chunk.size()) {
        const bool last = done + chunk.size() >= bytes;
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
        zs.avail_in = static_cast<uInt>(std::min(chunk.size(), bytes - done));
        do {
            zs.next_out = reinterpret_cast<Bytef*>(buf);
            zs.avail_out = sizeof buf;
            deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
            out.append(buf, sizeof buf - zs.avail_out);
        } while (zs.avail_out == 0);
        if (last) break;
    }
    deflateEnd(&zs);
    return out;
}

// A fresh server for one row, and what the row checks with.
class Row {
public:
    Row(ServerProcess::Env settings, std::optional<long> descriptor_limit) {
        settings.push_back({"POSTGRES_URL", ""});
        settings.push_back({"SERVER_PORT", "0"});
        settings.push_back({"OTP_DEV_MODE", "1"});
        settings.push_back({"KORVI_PASSWORD_PEPPER", ":abcdefghij:"});
        if (descriptor_limit) limited_.emplace(KORVI_SERVER_BIN, *descriptor_limit, *descriptor_limit);
        server_.emplace(limited_ ? limited_->path() : std::string(KORVI_SERVER_BIN), settings);
        port_ = server_->wait_listening();
        if (port_ == 0) throw std::runtime_error("the server did not start: " + server_->err());
        kept_.emplace(port_);
    }

    unsigned short port() const { return port_; }
    int pid() const { return server_->pid(); }
    int descriptors() const { return open_descriptors(pid()); }

    // A signed-in account's token (OTP dev mode hands the code over).
    std::string sign_up() {
        const std::vector<http::Header> json{{"content-type", "application/json"}};
        auto otp = HttpConnection(port_).request(
            "POST", "/api/auth/send-otp", R"({"email":"load@example.test","purpose":"registration"})", json);
        auto reg = HttpConnection(port_).request(
            "POST", "/api/auth/register",
            R"({"first_name":"Load","email":"load@example.test","password":"secret123","otp_code":")" +
                json_field(otp.body, "demo_otp") + "\"}",
            json);
        return json_field(reg.body, "token");
    }

    // /health on the connection opened at the start, and (unless the load
    // leaves no descriptor for one) on a new one, each within the bound.
    void expect_health(bool new_connection = true) {
        for (bool fresh : {false, true}) {
            if (fresh && !new_connection) continue;
            const auto start = Clock::now();
            HttpReply reply = fresh ? HttpConnection(port_).request("GET", "/health") : kept_->request("GET", "/health");
            const auto took = Clock::now() - start;
            EXPECT_EQ(reply.status, 200) << (fresh ? "a new connection" : "the kept connection");
            EXPECT_LT(took, kHealthBound) << (fresh ? "a new connection" : "the kept connection");
            slowest_health_ = std::max(slowest_health_, took);
        }
    }
    Clock::duration slowest_health() const { return slowest_health_; }

    // Once the load has gone: the descriptors are back, the server runs on.
    void expect_descriptors_back_to(int baseline) {
        const auto deadline = Clock::now() + 10s;
        while (descriptors() > baseline + kDescriptorSlack && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
        EXPECT_LE(descriptors(), baseline + kDescriptorSlack) << "baseline " << baseline;
        EXPECT_EQ(server_->wait_exit(0ms), -1) << "the server ended: " << server_->err();
        expect_health();
    }

private:
    std::optional<LimitedBinary> limited_;
    std::optional<ServerProcess> server_;
    unsigned short port_ = 0;
    std::optional<HttpConnection> kept_;
    Clock::duration slowest_health_{};
};

std::string benchmark_body(const std::string& url, int runs, int concurrency, std::uint64_t timeout_ms) {
    return R"({"request":{"method":"GET","url":")" + url + R"(","timeout_ms":)" + std::to_string(timeout_ms) +
           R"(},"total_requests":)" + std::to_string(runs) + R"(,"concurrency":)" + std::to_string(concurrency) + "}";
}

// Every worker loop opens its reactor's descriptors with its first
// connection: a connection for each, so that the baseline holds them.
void warm_up_loops(Row& row) {
    std::vector<std::unique_ptr<HttpConnection>> connections;
    for (unsigned i = 0; i < 2 * std::thread::hardware_concurrency(); ++i)
        connections.push_back(std::make_unique<HttpConnection>(row.port()));
    for (auto& c : connections) EXPECT_EQ(c->request("GET", "/health").status, 200);
}

// The benchmark once over every worker loop, so that each has built its
// outgoing client before the baseline is taken.
void warm_up(Row& row, const std::string& token) {
    warm_up_loops(row);
    testing::ScriptedTarget target;
    target.script("/warm", testing::raw_reply(200, "OK", {{"connection", "close"}}, "warm"), true);
    auto reply = HttpConnection(row.port()).request(
        "POST", "/api/http/benchmark", benchmark_body(target.url("/warm"), 200, 50, 10'000),
        {{"content-type", "application/json"}, {"authorization", "Bearer " + token}});
    ASSERT_EQ(reply.status, 200) << reply.body;
}

// 20 clients each start a benchmark of 200 runs (50 at once, a timeout of
// 31 years) against a server that never answers, and go.
void abandoned_benchmarks(Row& row) {
    const std::string token = row.sign_up();
    ASSERT_FALSE(token.empty());
    warm_up(row, token);
    const int baseline = row.descriptors();
    testing::SilentTarget silent;
    const std::string body = benchmark_body(silent.url(), 200, 50, 1'000'000'000'000);
    std::vector<std::unique_ptr<LeavingClient>> clients;
    for (int i = 0; i < 20; ++i)
        clients.push_back(std::make_unique<LeavingClient>(i % 2 == 1, row.port(), "/api/http/benchmark", body, token));
    // The user's bound fills; the rest wait or are refused.
    ASSERT_TRUE(silent.wait_accepted_at_least(32, 10s));
    row.expect_health();
    std::this_thread::sleep_for(200ms);
    EXPECT_LE(silent.most_open(), 32) << "the per-user bound";
    for (auto& c : clients) c->leave();
    EXPECT_TRUE(silent.wait_open_at_most(0, 10s)) << silent.open_connections() << " outgoing connections left";
    row.expect_health();
    clients.clear();  // the h2c connections, whose streams alone were reset
    row.expect_descriptors_back_to(baseline);
}

// 60 public event streams from one address, 20 allowed from it.
void streams_from_one_address(Row& row) {
    warm_up_loops(row);
    const int baseline = row.descriptors();
    std::vector<std::unique_ptr<RawClient>> streams;
    int opened = 0, refused = 0;
    for (int i = 0; i < 60; ++i) {
        auto& s = streams.emplace_back(std::make_unique<RawClient>(row.port()));
        s->send("GET /api/workspaces/all/events HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string head;
        const auto deadline = Clock::now() + 5s;
        while (head.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) head += s->read_some(100ms);
        if (head.rfind("HTTP/1.1 200", 0) == 0) ++opened;
        if (head.rfind("HTTP/1.1 503", 0) == 0 && head.find("\r\nretry-after: 10\r\n") != std::string::npos) ++refused;
    }
    EXPECT_EQ(opened, 20);
    EXPECT_EQ(refused, 40);
    row.expect_health();
    streams.clear();
    row.expect_descriptors_back_to(baseline);
}

// With 256 descriptors, 400 connections come: the server accepts what it can
// hold, serves the connections it has, and takes new ones once they go.
void lowered_descriptor_limit(Row& row) {
    warm_up_loops(row);
    const int baseline = row.descriptors();
    std::vector<std::unique_ptr<RawClient>> flood;
    for (int i = 0; i < 400; ++i) flood.push_back(std::make_unique<RawClient>(row.port()));
    // The server stops at its limit. The count must hold still for longer than
    // the accept pause: below the limit it may only be pausing after an EMFILE.
    int before = -1;
    for (int still = 0; still < 30; before = row.descriptors()) {
        std::this_thread::sleep_for(50ms);
        still = row.descriptors() == before ? still + 1 : 0;
    }
    EXPECT_GE(row.descriptors(), 250);
    row.expect_health(false);
    // At the limit it waits for descriptors instead of trying again and again.
    const auto cpu_before = cpu_time(row.pid());
    std::this_thread::sleep_for(2s);
    EXPECT_LT(cpu_time(row.pid()) - cpu_before, 500ms) << "CPU spent in 2 s at the limit";
    row.expect_health(false);
    flood.clear();
    row.expect_descriptors_back_to(baseline);
}

// Ten benchmarks of a 1 MB gzip body that inflates to 1 GiB.
void benchmark_of_bombs(Row& row) {
    const std::string token = row.sign_up();
    ASSERT_FALSE(token.empty());
    warm_up(row, token);
    const int baseline = row.descriptors();
    testing::ScriptedTarget target;
    static const std::string bomb = gzip_of_zeros(std::size_t{1} << 30);
    target.script("/bomb", testing::raw_reply(200, "OK", {{"content-encoding", "gzip"}, {"connection", "close"}}, bomb),
                  true);
    const auto cpu_before = cpu_time(row.pid());
    std::vector<std::thread> clients;
    std::atomic<int> succeeded{0}, finished{0};
    for (int i = 0; i < 10; ++i)
        clients.emplace_back([&] {
            auto reply = HttpConnection(row.port()).request(
                "POST", "/api/http/benchmark", benchmark_body(target.url("/bomb"), 20, 5, 60'000),
                {{"content-type", "application/json"}, {"authorization", "Bearer " + token}});
            if (reply.status == 200 && reply.body.find(R"("status_codes":{"200":20})") != std::string::npos)
                ++succeeded;
            ++finished;
        });
    const auto deadline = Clock::now() + 120s;
    while (target.requests().size() < 10 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    while (finished < 10 && Clock::now() < deadline) {
        row.expect_health();
        std::this_thread::sleep_for(50ms);
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(succeeded, 10);
    // 200 MB counted off the wire (well under a second of CPU); inflating
    // each to the 64 MiB decoding limit took about 25 s.
    const auto cpu = cpu_time(row.pid()) - cpu_before;
    std::printf("bombs: %lld ms of CPU\n", static_cast<long long>(cpu.count()));
    EXPECT_LT(cpu, 5s) << "CPU for 200 runs";
    row.expect_descriptors_back_to(baseline);
}

TEST(ServerBounds, HealthAnswersUnderEachLoadAndTheDescriptorsComeBack) {
    struct Case {
        const char* name;
        ServerProcess::Env settings;
        std::optional<long> descriptor_limit;
        void (*load)(Row&);
    } cases[] = {
        {"abandoned benchmarks",
         {{"KORVI_OUTGOING_TRANSFERS", "64"}, {"KORVI_OUTGOING_TRANSFERS_PER_USER", "32"}},
         std::nullopt,
         abandoned_benchmarks},
        {"public streams from one address",
         {{"KORVI_EVENT_STREAMS", "40"}, {"KORVI_EVENT_STREAMS_PER_ADDRESS", "20"}},
         std::nullopt,
         streams_from_one_address},
        {"a lowered descriptor limit", {}, 256, lowered_descriptor_limit},
        {"a benchmark of bombs", {}, std::nullopt, benchmark_of_bombs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = Clock::now();
        Row row(c.settings, c.descriptor_limit);
        c.load(row);
        std::printf("%s: %lld ms, slowest /health %lld ms\n", c.name,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(row.slowest_health()).count()));
        RecordProperty(std::string(c.name) + ": slowest /health in ms",
                       static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(row.slowest_health()).count()));
    }
}

}  // namespace
}  // namespace korvi::test
