// The real program against clients that break the rules: malformed chunked
// bodies, ambiguous framing, HTTP/2 clients that hold memory or reset every
// stream, and the replies the connection layer makes itself. After each, the
// process is alive and answers /health.
#include "support/raw_client.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <thread>

namespace korvi::test {
namespace {

using namespace std::chrono_literals;

const std::string kAllowOrigin = "*";
const std::string kAllowMethods = "GET, POST, PUT, DELETE, OPTIONS, PATCH";
const std::string kAllowHeaders = "Authorization, Content-Type, Accept, Origin, X-Requested-With, x-auth-token";
const std::string kTooLarge = "Failed to buffer the request body: length limit exceeded";

// An HTTP/1.1 reply as raw bytes arrived.
struct RawReply {
    int status = 0;
    http::Headers headers;
    std::string body;
};

RawReply parse_reply(const std::string& bytes) {
    RawReply r;
    auto end = bytes.find("\r\n\r\n");
    if (bytes.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return r;
    r.status = std::stoi(bytes.substr(9, 3));
    std::size_t at = bytes.find("\r\n") + 2;
    while (at < end) {
        auto eol = bytes.find("\r\n", at);
        auto line = bytes.substr(at, eol - at);
        auto colon = line.find(':');
        r.headers.add(line.substr(0, colon), line.substr(line.find_first_not_of(' ', colon + 1)));
        at = eol + 2;
    }
    r.body = bytes.substr(end + 4);
    return r;
}

class Front : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<ServerProcess>(KORVI_SERVER_BIN,
                                                  ServerProcess::Env{{"POSTGRES_URL", ""}, {"SERVER_PORT", "0"}});
        port_ = server_->wait_listening();
        ASSERT_NE(port_, 0) << server_->err();
    }

    // The process runs on and serves.
    void expect_alive() {
        EXPECT_EQ(server_->wait_exit(0ms), -1) << "the server ended: " << server_->err();
        HttpConnection conn(port_);
        auto health = conn.request("GET", "/health");
        EXPECT_EQ(health.status, 200);
        EXPECT_EQ(health.body, "Korvi API is active");
    }

    // Sends `bytes` on a new connection and reads until the server closes.
    std::string exchange(const std::string& bytes, bool& closed) {
        RawClient raw(port_);
        raw.send(bytes);
        return raw.read_to_close(closed);
    }

    long rss() const { return rss_kib(server_->pid()); }

    std::unique_ptr<ServerProcess> server_;
    unsigned short port_ = 0;
};

std::string repeated(std::string_view unit, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + unit.size());
    while (out.size() < bytes) out += unit;
    return out;
}

TEST_F(Front, BrokenChunkedBodiesAreRefusedWithinBoundedMemory) {
    const std::string get = "GET /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string post = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    constexpr std::size_t kEndless = 32u << 20;
    struct Case {
        const char* label;
        std::string bytes;
        int status;
    } cases[] = {
        {"an ordinary trailer",
         "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n0\r\nX-Check: ok\r\n\r\n",
         200},
        {"a trailer value of 65,534 bytes", post + "5\r\nhello\r\n0\r\nX-T: " + std::string(65534, 'v') + "\r\n\r\n",
         431},
        {"a trailer name of 65,534 bytes", get + "0\r\n" + std::string(65534, 'n') + ": v\r\n\r\n", 431},
        {"a header and trailers over the limit together",
         "GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(40000, 'p') +
             "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " + std::string(30000, 't') + "\r\n\r\n",
         431},
        {"trailer lines without end", get + "0\r\n" + repeated("X-A: b\r\n", kEndless), 431},
        {"a chunk extension without end", post + "1;" + std::string(kEndless, 'e'), 400},
    };
    const long before = rss();
    for (const auto& c : cases) {
        bool closed = false;
        auto reply = parse_reply(exchange(c.bytes, closed));
        EXPECT_EQ(reply.status, c.status) << c.label;
        EXPECT_TRUE(closed) << c.label;
    }
    // Unbounded, the two endless cases alone would hold 64 MB.
    EXPECT_LT(rss() - before, 8 * 1024) << "KiB grown";
    expect_alive();
}

TEST_F(Front, AmbiguousFramingIsRefusedAndNothingHiddenRuns) {
    // Read as having no body, the bytes after the head would be a request of their own.
    const std::string hidden = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        std::string head;
        int status;
    } cases[] = {
        {"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n", 400},
        {"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n", 400},
        {"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n", 400},
        {"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", 400},
        {"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 0\r\n", 400},
        {"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n", 400},
        {"GET /health HTTP/1.1\r\n", 400},
        {"GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n", 400},
        // HTTP/1.0 needs no Host; it closes after its reply.
        {"GET /health HTTP/1.0\r\n", 200},
    };
    for (const auto& c : cases) {
        bool closed = false;
        std::string bytes = exchange(c.head + "\r\n" + hidden, closed);
        auto reply = parse_reply(bytes);
        EXPECT_EQ(reply.status, c.status) << c.head;
        EXPECT_TRUE(closed) << c.head;
        EXPECT_EQ(bytes.find("HTTP/1.", 1), std::string::npos) << "a second reply: " << c.head;
    }
    expect_alive();
}

TEST_F(Front, Http2ClientsThatLeaveGiveTheirMemoryBack) {
    // Clients whose 128 streams each send headers and part of a body and
    // never end their requests: small pieces, kept in the heap's arenas. One
    // client per worker loop (connections go round the loops in turn), so
    // that each round reaches every loop's heap once.
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    sched_getaffinity(0, sizeof cpus, &cpus);
    const int loops = std::max(1, CPU_COUNT(&cpus));
    const std::string part(std::clamp<std::size_t>((48u << 20) / (loops * 128), 8 * 1024, 96 * 1024), 'm');
    auto hold_and_leave = [&] {
        std::vector<std::unique_ptr<H2Client>> clients;
        H2Client::Fields fields;
        for (int i = 0; i < 8; ++i) fields.emplace_back("x-field-" + std::to_string(i), std::string(1000, 'f'));
        for (int c = 0; c < loops; ++c) {
            auto& client = clients.emplace_back(std::make_unique<H2Client>(port_));
            for (int id = 1; id < 1 + 2 * 128; id += 2) {
                client->send(client->request_frame(id, "POST", "/health", false, fields));
                if (!client->send_body(id, part, false)) return 0L;
            }
        }
        return rss();
    };
    // Settled: less than 512 KiB changes within 1.5 s (freed memory goes
    // back a second after a connection ends).
    auto settled_rss = [&] {
        long last = rss();
        for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(1500ms);
            long now = rss();
            if (std::labs(now - last) < 512) return now;
            last = now;
        }
        return last;
    };

    // A first round gives every worker thread its heap; idle is measured after it.
    ASSERT_GT(hold_and_leave(), 0);
    const long idle = settled_rss();
    const long held = hold_and_leave();
    const long sent_kib = static_cast<long>(loops) * 128 * static_cast<long>(part.size() + 8000) / 1024;
    EXPECT_GT(held - idle, sent_kib / 2) << "KiB held while the clients stay";
    EXPECT_LT(settled_rss() - idle, 4 * 1024) << "KiB kept after the clients left";
    expect_alive();
}

TEST_F(Front, Http2RapidResetLeavesTheServerAnswering) {
    // Ten connections resetting every login right behind its HEADERS (900
    // each: nghttp2 itself ends a connection past 1,000 resets in a burst).
    const H2Client::Fields json = {{"content-type", "application/json"}};
    std::vector<std::unique_ptr<H2Client>> attackers;
    constexpr std::int32_t kNext = 1 + 2 * 900;
    for (int c = 0; c < 10; ++c) {
        auto& attacker = attackers.emplace_back(std::make_unique<H2Client>(port_));
        std::string pairs;
        for (std::int32_t id = 1; id < kNext; id += 2)
            pairs += attacker->request_frame(id, "POST", "/api/auth/login", true, json) +
                     H2Client::rst_frame(id, NGHTTP2_CANCEL);
        ASSERT_TRUE(attacker->send(pairs));
    }
    // A login on a connection of its own is answered meanwhile.
    H2Client user(port_);
    user.send(user.request_frame(1, "POST", "/api/auth/login", false, json));
    user.send_body(1, R"({"email":"nobody@example.test","password":"not-the-password"})", true);
    const auto& login = user.reply(1, 30s);
    EXPECT_GE(login.status, 400);
    EXPECT_LT(login.status, 500);
    // The attackers' connections serve on: the reset streams hold no handler.
    for (auto& attacker : attackers) {
        attacker->send(attacker->request_frame(kNext, "GET", "/health", true));
        EXPECT_EQ(attacker->reply(kNext, 30s).status, 200);
    }
    expect_alive();
}

// The replies that the connection makes before any middleware runs carry the
// same CORS headers as every other reply.
TEST_F(Front, ConnectionRepliesCarryTheCorsHeaders) {
    struct Seen {
        std::string label;
        int status;
        http::Headers headers;
        std::string body;
    };
    std::vector<Seen> seen;

    const std::string http1[][2] = {
        {"HTTP/1.1 body over the limit",
         "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2097153\r\n\r\n"},
        {"HTTP/1.1 header over the limit",
         "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'x') + "\r\n\r\n"},
        {"HTTP/1.1 trailers over the limit",
         "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " +
             std::string(70 * 1024, 't') + "\r\n\r\n"},
        {"HTTP/1.1 malformed request line", "GARBAGE\r\n\r\n"},
        {"HTTP/1.1 ambiguous framing",
         "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n"},
    };
    for (const auto& [label, bytes] : http1) {
        bool closed = false;
        auto r = parse_reply(exchange(bytes, closed));
        seen.push_back({label, r.status, r.headers, r.body});
    }
    {
        H2Client client(port_);
        client.send(client.request_frame(1, "POST", "/api/auth/login", false, {{"content-type", "application/json"}}));
        client.send_body(1, std::string(2'097'153, '{'), true);
        const auto& r = client.reply(1);
        seen.push_back({"h2c body over the limit", r.status, r.headers, r.body});

        H2Client::Fields big;
        for (int i = 0; i < 5; ++i) big.emplace_back("x-big-" + std::to_string(i), std::string(16 * 1024, 'x'));
        client.send(client.request_frame(3, "GET", "/health", true, big));
        const auto& h = client.reply(3);
        seen.push_back({"h2c header over the limit", h.status, h.headers, h.body});
    }

    const std::pair<int, std::string> expected[] = {
        {413, kTooLarge}, {431, ""}, {431, ""}, {400, ""}, {400, ""}, {413, kTooLarge}, {431, ""},
    };
    ASSERT_EQ(seen.size(), std::size(expected));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const auto& s = seen[i];
        EXPECT_EQ(s.status, expected[i].first) << s.label;
        EXPECT_EQ(s.body, expected[i].second) << s.label;
        EXPECT_EQ(s.headers.get("access-control-allow-origin").value_or("(none)"), kAllowOrigin) << s.label;
        EXPECT_EQ(s.headers.get("access-control-allow-methods").value_or("(none)"), kAllowMethods) << s.label;
        EXPECT_EQ(s.headers.get("access-control-allow-headers").value_or("(none)"), kAllowHeaders) << s.label;
    }
    expect_alive();
}

}  // namespace
}  // namespace korvi::test
