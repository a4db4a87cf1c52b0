// The server over real loopback sockets: HTTP/1.1 with keep-alive, cleartext
// HTTP/2 by prior knowledge and by upgrade (driven with the nghttp client),
// limits, timeouts and streamed bodies.
#include "utils/log.hpp"
#include "http/router.hpp"
#include "support/command.hpp"
#include "support/raw_client.hpp"
#include "support/test_server.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace korvi::http {
namespace {

namespace asio = boost::asio;
using test::RawClient;
using test::TestServer;

// Yields "event: n\n\n" three times, 30 ms apart.
class TickStream : public BodyStream {
public:
    // An empty optional ends the body. The first three calls give "data: 0", "data: 1" and "data:
    // 2", each closed by a blank line; the fourth returns at once.
    asio::awaitable<std::optional<std::string>> next() override {
        if (n_ == 3) co_return std::nullopt;
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(30));
        co_await t.async_wait(asio::use_awaitable);
        co_return "data: " + std::to_string(n_++) + "\n\n";
    }

private:
    int n_ = 0;
};

// One chunk, then a wait that only a cancellation ends early. The count goes up
// when the server lets go of the stream: at once when its client leaves, or
// after 20 s if nothing noticed.
std::atomic<int> g_cancelled{0};
class HangingStream : public BodyStream {
public:
    // Counting in the destructor covers each way the stream can end, including a cancellation that
    // throws out of the wait in next().
    ~HangingStream() override { ++g_cancelled; }

    asio::awaitable<std::optional<std::string>> next() override {
        if (!sent_) {
            sent_ = true;
            co_return "data: first\n\n";
        }
        // 20 s is far beyond the 3 s that wait_for_cancel allows, so a stream that merely runs out
        // its timer fails the test.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(20));
        co_await t.async_wait(asio::use_awaitable);
        co_return std::nullopt;
    }

private:
    bool sent_ = false;
};

// Polls for at most 300 * 10 ms = 3 s. The counter is shared by the whole process and is not
// reset, so callers read it before opening their stream and pass that value in.
bool wait_for_cancel(int before) {
    for (int i = 0; i < 300 && g_cancelled.load() == before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return g_cancelled.load() > before;
}

Handler app() {
    Router r;
    r.get("/health", [](Request&) -> asio::awaitable<Response> {
        co_return Response::text("Korvi API is active", 200);
    });
    r.post("/echo", [](Request& req) -> asio::awaitable<Response> {
        Response res = Response::text(req.body, 200);
        res.headers.set("x-body-size", std::to_string(req.body.size()));
        res.headers.set("x-query", req.query);
        res.headers.set("x-peer", req.peer_address);
        co_return res;
    });
    r.get("/boom", [](Request&) -> asio::awaitable<Response> {
        throw std::runtime_error("unexpected");
        co_return Response::empty(200);
    });
    r.get("/events", [](Request&) -> asio::awaitable<Response> {
        Response res;
        res.headers.set("content-type", "text/event-stream");
        res.stream = std::make_shared<TickStream>();
        co_return res;
    });
    r.get("/hang", [](Request&) -> asio::awaitable<Response> {
        Response res;
        res.headers.set("content-type", "text/event-stream");
        res.stream = std::make_shared<HangingStream>();
        co_return res;
    });
    return std::move(r).into_handler();
}

std::string run(const std::string& command) { return test::command_output(command + " 2>&1"); }

// The HEAD sits between other requests on one connection: body bytes sent after it by mistake
// would be taken for the start of the next response and spoil d.
TEST(Http1, KeepAliveServesSeveralRequestsAndHeadHasNoBody) {
    TestServer server(app());
    test::HttpConnection conn(server.port());
    auto a = conn.request("GET", "/health");
    auto b = conn.request("POST", "/echo?x=1&y", "hello", {{"Content-Type", "text/plain"}});
    auto c = conn.request("HEAD", "/health");
    auto d = conn.request("GET", "/health");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "Korvi API is active");
    EXPECT_EQ(a.headers.get("content-type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_EQ(b.body, "hello");
    EXPECT_EQ(b.headers.get("x-query").value_or(""), "x=1&y");
    EXPECT_EQ(b.headers.get("x-peer").value_or(""), "127.0.0.1");
    EXPECT_EQ(c.status, 200);
    EXPECT_EQ(c.body, "");
    // The length of the 19-character text that GET would send, though no body follows.
    EXPECT_EQ(c.headers.get("content-length").value_or(""), "19");
    EXPECT_EQ(d.body, "Korvi API is active");
}

TEST(Http1, BodyLimitIsExactly2MiB) {
    TestServer server(app());
    auto at_limit = server.request("POST", "/echo", std::string(kBodyLimit, 'a'));
    EXPECT_EQ(at_limit.status, 200);
    EXPECT_EQ(at_limit.headers.get("x-body-size").value_or(""), std::to_string(kBodyLimit));

    auto over = server.request("POST", "/echo", std::string(kBodyLimit + 1, 'a'));
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");

    // Without a length up front: a chunked body that grows past the limit.
    RawClient raw(server.port());
    std::string chunk(1024 * 1024, 'b');
    char size_line[32];
    // Chunk sizes are written in hexadecimal: 1024 * 1024 becomes "100000".
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
    raw.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Two chunks fill the 2 MiB limit exactly and the third crosses it, so the server can refuse
    // only after it has begun to read the body.
    for (int i = 0; i < 3; ++i) raw.send(std::string(size_line) + chunk + "\r\n");
    raw.send("0\r\n\r\n");
    bool closed = false;
    std::string reply = raw.read_to_close(closed);
    EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply.substr(0, 80);
    EXPECT_TRUE(closed);
}

TEST(Http1, BadInputIsAnsweredAndTheConnectionClosed) {
    TestServer server(app());
    struct Case {
        std::string bytes;
        const char* status_line;
    } cases[] = {
        {"GARBAGE\r\n\r\n", "HTTP/1.1 400"},
        {"GET /health HTTP/1.1\r\nBad Header\r\n\r\n", "HTTP/1.1 400"},
        {"GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 400"},
        {"GET /health HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'x') + "\r\n\r\n", "HTTP/1.1 431"},
    };
    for (const auto& c : cases) {
        // A new connection for each case, since the server closes it after the error.
        RawClient raw(server.port());
        raw.send(c.bytes);
        bool closed = false;
        std::string reply = raw.read_to_close(closed);
        EXPECT_EQ(reply.rfind(c.status_line, 0), 0u) << reply.substr(0, 60);
        EXPECT_TRUE(closed) << c.status_line;
    }
    // The server is unharmed.
    EXPECT_EQ(server.request("GET", "/health").status, 200);
}

// One client sends nothing, the other a request line without the end of its headers. Both connect
// before the first read, so their 300 ms limits run side by side, and the slow one is closed
// without a status line.
TEST(Http1, SlowAndSilentClientsAreTimedOut) {
    ServerOptions options;
    options.read_timeout = std::chrono::milliseconds(300);
    TestServer server(app(), options);
    auto start = std::chrono::steady_clock::now();
    RawClient silent(server.port());
    RawClient slow(server.port());
    slow.send("GET /health HTTP/1.1\r\n");
    bool closed = false;
    EXPECT_EQ(slow.read_to_close(closed), "");
    EXPECT_TRUE(closed);
    silent.read_to_close(closed);
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(Http1, AFailingHandlerAnswers500AndOthersGoOn) {
    TestServer server(app());
    test::HttpConnection conn(server.port());
    EXPECT_EQ(conn.request("GET", "/boom").status, 500);
    EXPECT_EQ(conn.request("GET", "/health").status, 200);
}

TEST(Http1, StreamedBodyArrivesChunked) {
    TestServer server(app());
    auto reply = server.request("GET", "/events");
    EXPECT_EQ(reply.status, 200);
    // The length of a stream is not known when the headers go out, so HTTP/1.1 has to frame it in
    // chunks; the client joins them again before the body is compared.
    EXPECT_EQ(reply.headers.get("transfer-encoding").value_or(""), "chunked");
    EXPECT_EQ(reply.body, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
}

TEST(Http1, AStreamStopsWhenItsClientLeaves) {
    TestServer server(app());
    int before = g_cancelled.load();
    {
        RawClient raw(server.port());
        raw.send("GET /hang HTTP/1.1\r\nHost: x\r\n\r\n");
        char buf[512];
        // Waiting for the first bytes proves that the handler has made its stream; leaving before
        // that could end the connection with nothing to count.
        ASSERT_GT(::recv(raw.fd(), buf, sizeof buf, 0), 0);
    }
    EXPECT_TRUE(wait_for_cancel(before));
}

// The connection's own replies never pass the middleware: the connection
// writes their request-log record itself, where it read a method and path.
TEST(ConnectionReplies, AreLoggedWhereAMethodAndPathWereRead) {
    std::ostringstream records;
    auto log = util::module_logger("app_lib::router::auth_middleware");
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(records);
    sink->set_pattern("%v");
    auto old_sinks = log->sinks();
    // The test swaps the sinks of a logger that the whole process shares, so the old ones are kept
    // and put back below. The sink writes into records by reference, which therefore has to
    // outlive its use.
    log->sinks() = {sink};
    log->set_level(spdlog::level::info);
    {
        // The server lives in this inner block so that it is gone before the sinks are restored
        // and records is read.
        TestServer server(app());
        // The first request only declares 2097153 bytes, one over the limit, and sends none of
        // them. The last has no readable method and path, so it adds no record and the four inputs
        // give three lines.
        const std::string http1[] = {
            "POST /echo?q=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 2097153\r\n\r\n",
            "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
            "GET /health HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'x') + "\r\n\r\n",
            "GARBAGE\r\n\r\n",
        };
        for (const auto& bytes : http1) {
            RawClient raw(server.port());
            raw.send(bytes);
            bool closed = false;
            raw.read_to_close(closed);
        }
        test::H2Client h2(server.port());
        h2.send(h2.request_frame(1, "POST", "/echo", false));
        h2.send_body(1, std::string(kBodyLimit + 1, 'z'), true);
        EXPECT_EQ(h2.reply(1).status, 413);
    }
    log->set_level(spdlog::level::off);
    log->sinks() = old_sinks;

    std::istringstream lines(records.str());
    std::vector<std::string> seen;
    // Cuts each line at its last " (", leaving out the trailing part in brackets; a line without
    // one is kept whole, as substr accepts npos as a length.
    for (std::string line; std::getline(lines, line);) seen.push_back(line.substr(0, line.rfind(" (")));
    const std::vector<std::string> expected = {
        "[HTTP API] POST /echo -> 413 Payload Too Large",
        "[HTTP API] POST /echo -> 400 Bad Request",
        "[HTTP API] GET /health -> 431 Request Header Fields Too Large",
        "[HTTP API] POST /echo -> 413 Payload Too Large",
    };
    EXPECT_EQ(seen, expected) << records.str();
}

// Stream ids of the responses nghttp received, from its frame trace.
std::set<int> response_streams(const std::string& trace) {
    // A set, because one stream may receive several HEADERS frames and is to count once.
    std::set<int> ids;
    std::regex re(R"(recv HEADERS frame <length=\d+, flags=0x[0-9a-f]+, stream_id=(\d+)>)");
    for (std::sregex_iterator it(trace.begin(), trace.end(), re), end; it != end; ++it)
        ids.insert(std::stoi((*it)[1]));
    return ids;
}

TEST(Http2, PriorKnowledgeServesSeveralStreamsOnOneConnection) {
    TestServer server(app());
    std::string trace = run("nghttp -v -t 5 " + server.url("/health") + " " + server.url("/missing") +
                            " " + server.url("/events") + " " + server.url("/health?again"));
    EXPECT_EQ(response_streams(trace).size(), 4u) << trace;
    // Searches again from just past the first "Connected": a second one would mean that nghttp
    // opened another connection.
    EXPECT_EQ(trace.find("Connected", trace.find("Connected") + 1), std::string::npos) << "one connection";
    EXPECT_NE(trace.find(":status: 404"), std::string::npos);
    EXPECT_NE(trace.find("Korvi API is active"), std::string::npos);
    EXPECT_NE(trace.find("data: 2"), std::string::npos) << "streamed body over HTTP/2";
    EXPECT_EQ(trace.find("connection"), std::string::npos) << "no HTTP/1 connection headers";
}

TEST(Http2, HeadHasTheLengthAndNoBody) {
    TestServer server(app());
    std::string out = run("curl -s -i -I --http2-prior-knowledge --max-time 5 " + server.url("/health"));
    EXPECT_EQ(out.rfind("HTTP/2 200", 0), 0u) << out;
    EXPECT_NE(out.find("content-length: 19"), std::string::npos) << out;
    EXPECT_EQ(out.find("Korvi API is active"), std::string::npos) << out;
}

TEST(Http2, UpgradeFromHttp1) {
    TestServer server(app());
    // -u starts with an HTTP/1.1 request that asks for the upgrade, and the answer to that same
    // request then arrives over HTTP/2.
    std::string trace = run("nghttp -u -v -t 5 " + server.url("/health"));
    EXPECT_NE(trace.find("HTTP Upgrade response"), std::string::npos) << trace;
    EXPECT_NE(trace.find("HTTP Upgrade success"), std::string::npos) << trace;
    EXPECT_NE(trace.find("Korvi API is active"), std::string::npos) << trace;

    // curl upgrades a request with a body as well; the body reaches the handler.
    std::string out = run("curl -s --http2 --max-time 5 -d 'up-body' " + server.url("/echo"));
    EXPECT_EQ(out, "up-body");
    // Prints the protocol version that curl ended up with; had the upgrade been ignored, the
    // request would still succeed but this would be 1.1.
    EXPECT_EQ(run("curl -s --http2 --max-time 5 -o /dev/null -w '%{http_version}' " +
                  server.url("/health")),
              "2");
}

TEST(Http2, RequestBodiesAndTheirLimit) {
    TestServer server(app());
    char path[] = "/tmp/korvi-h2-bodyXXXXXX";
    // mkstemp replaces the XXXXXX in place and creates the file, so path must be a writable array.
    // The descriptor is not needed, as the tools open the file by name.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // The temporary stream truncates the file and is closed at the end of the statement, so its
    // bytes are written out before a tool reads them.
    auto write_file = [&](std::size_t n) { std::ofstream(path, std::ios::binary) << std::string(n, 'z'); };

    write_file(kBodyLimit);
    // -D - prints the response headers while the 2 MiB echo goes to /dev/null; x-body-size then
    // shows that the whole body reached the handler.
    std::string ok = run("curl -s --http2-prior-knowledge --max-time 10 -o /dev/null -D - --data-binary @" +
                         std::string(path) + " " + server.url("/echo"));
    EXPECT_NE(ok.find("x-body-size: " + std::to_string(kBodyLimit)), std::string::npos) << ok;

    write_file(kBodyLimit + 1);
    std::string over = run("nghttp -v -t 10 -d " + std::string(path) + " " + server.url("/echo"));
    EXPECT_NE(over.find(":status: 413"), std::string::npos) << over.substr(0, 2000);
    EXPECT_NE(over.find("length limit exceeded"), std::string::npos);
    std::remove(path);
}

TEST(Http2, AStreamStopsWhenItsClientLeaves) {
    TestServer server(app());
    int before = g_cancelled.load();
    // nghttp gives up after 1 s, long before the stream's 20 s timer, so run() returns once the
    // client has left.
    std::string out = run("nghttp -t 1 " + server.url("/hang"));
    EXPECT_NE(out.find("data: first"), std::string::npos) << out;
    EXPECT_TRUE(wait_for_cancel(before));
}

TEST(Http2, IdleAndBrokenConnectionsAreClosed) {
    ServerOptions options;
    options.read_timeout = std::chrono::milliseconds(300);
    TestServer server(app(), options);
    const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    {
        RawClient idle(server.port());
        // A valid preface alone must not hold a connection open: with no frames after it, the 300
        // ms read timeout applies.
        idle.send(preface);
        bool closed = false;
        idle.read_to_close(closed);  // our SETTINGS, then the close
        EXPECT_TRUE(closed);
    }
    {
        RawClient broken(server.port());
        // The bytes begin with NUL, so the length is given: 9 escaped bytes and 15 characters of
        // text make 24. Without it the string would be empty.
        broken.send(preface + std::string("\x00\x00\x04\x09\x00\x00\x00\x00\x01garbage-garbage", 24));
        bool closed = false;
        broken.read_to_close(closed);
        EXPECT_TRUE(closed);
    }
    EXPECT_NE(run("nghttp -t 5 " + server.url("/health")).find("Korvi API is active"), std::string::npos);
}

}  // namespace
}  // namespace korvi::http
