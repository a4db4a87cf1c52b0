// What one client may hold of the server: HTTP/2 stream deadlines with short
// timeouts, the bound on a streamed reply, reset streams whose handlers must
// stop counting and stop running, and HTTP/1.1 clients that leave while their
// handler runs.
#include "http/router.hpp"
#include "support/raw_client.hpp"
#include "support/test_server.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace korvi::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::H2Client;
using test::TestServer;

// Handlers change these counters on the server's side while the test polls them, hence the
// atomics. They outlive a single test, so a test that reads them calls reset_counters first.
std::atomic<int> g_started{0};
std::atomic<int> g_running{0};
std::atomic<int> g_most_running{0};
std::atomic<long> g_produced{0};

// Counts a handler for as long as the object lives in its coroutine. A cancelled wait unwinds the
// coroutine, so the destructor lowers g_running on that path as well as after a normal reply.
struct Running {
    Running() {
        ++g_started;
        int now = ++g_running;
        // Raises the maximum without a lock. A failed exchange loads the current value into most
        // and the condition is tested again: with now at 5 and most at 3, another thread storing 6
        // ends the loop and 6 stays.
        for (int most = g_most_running; now > most && !g_most_running.compare_exchange_weak(most, now);) {
        }
    }
    ~Running() { --g_running; }
};

// Call it while no Running object is alive, as the tests do before they start their server. One
// that outlived the reset would take g_running below zero.
void reset_counters() {
    g_started = 0;
    g_running = 0;
    g_most_running = 0;
    g_produced = 0;
}

// 16 KiB chunks as fast as they are asked for.
class FloodStream : public BodyStream {
public:
    // The stream has no end, since it does not return an empty optional. g_produced grows when a
    // chunk is asked for, so it measures what the server has pulled and not what the client has
    // received.
    asio::awaitable<std::optional<std::string>> next() override {
        g_produced += 16384;
        co_return std::string(16384, 'f');
    }
};

// With cancellable false the timer gets an empty cancellation slot in place of the coroutine's. A
// cancel signal then does not reach the wait, which runs its full time.
asio::awaitable<void> sleep_for(std::chrono::milliseconds ms, bool cancellable) {
    asio::steady_timer t(co_await asio::this_coro::executor, ms);
    if (cancellable)
        co_await t.async_wait(asio::use_awaitable);
    else  // a wait that knows nothing of cancellation, like a blocking call's
        co_await t.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

Handler app() {
    Router r;
    r.get("/health", [](Request&) -> asio::awaitable<Response> {
        co_return Response::text("Korvi API is active", 200);
    });
    r.get("/bytes/{n}", [](Request& req) -> asio::awaitable<Response> {
        co_return Response::text(std::string(std::stoul(std::string(req.path_param("n"))), 'b'), 200);
    });
    // Waits the given milliseconds; "cancellable" or "stubborn".
    r.get("/wait/{kind}/{ms}", [](Request& req) -> asio::awaitable<Response> {
        // Must come before the wait, so that the handler counts as running while it is suspended.
        Running running;
        auto ms = std::chrono::milliseconds(std::stoi(std::string(req.path_param("ms"))));
        co_await sleep_for(ms, req.path_param("kind") == "cancellable");
        co_return Response::text("waited", 200);
    });
    r.get("/flood", [](Request&) -> asio::awaitable<Response> {
        Response res;
        res.headers.set("content-type", "text/event-stream");
        res.stream = std::make_shared<FloodStream>();
        co_return res;
    });
    return std::move(r).into_handler();
}

ServerOptions short_timeouts() {
    ServerOptions options;
    options.read_timeout = 300ms;
    options.write_timeout = 300ms;
    return options;
}

// Polls every 5 ms, testing the condition before the deadline, so one that already holds succeeds
// even with no time left. A state that comes and goes between two polls is missed: wait for one
// that lasts.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(Http2Deadlines, AHalfOpenStreamIsResetAndAConnectionWithoutStreamsCloses) {
    TestServer server(app(), short_timeouts());
    H2Client client(server.port());
    auto start = std::chrono::steady_clock::now();
    // The last argument leaves the stream open for a body, and the body part sent next does not
    // end it either.
    client.send(client.request_frame(1, "POST", "/health", false));
    client.send_body(1, "part of a body", false);
    const auto& first = client.reply(1, 3s);
    ASSERT_TRUE(first.reset.has_value()) << "the request never ended: the stream is reset";
    EXPECT_EQ(*first.reset, NGHTTP2_CANCEL);
    // The clock starts before the request is sent, so a reset in under 300 ms would mean that the
    // read timeout was cut short.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

    // PINGs are no stream: the connection closes all the same, after a GOAWAY.
    bool closed = false;
    // Sixty rounds of up to 50 ms give the server about 3 s. The PINGs come well within the 300 ms
    // timeout, so a server that took them for activity would keep the connection open.
    for (int i = 0; i < 60 && !closed; ++i) {
        client.send(H2Client::frame(H2Client::PING, 0, 0, "12345678"));
        closed = client.wait_closed(50ms);
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(client.goaway());

    H2Client again(server.port());
    again.send(again.request_frame(1, "GET", "/health", true));
    EXPECT_EQ(again.reply(1).status, 200);
}

TEST(Http2Deadlines, HandlersAndReadersThatProgressAreNotCutOff) {
    TestServer server(app(), short_timeouts());
    // A handler slower than both timeouts answers.
    H2Client slow(server.port());
    // 900 ms is three times either timeout.
    slow.send(slow.request_frame(1, "GET", "/wait/cancellable/900", true));
    const auto& waited = slow.reply(1, 5s);
    EXPECT_EQ(waited.status, 200);
    EXPECT_EQ(waited.body, "waited");

    // A client that takes 16 KiB every 100 ms reads 160 KiB in about a second.
    H2Client reader(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}, false);
    reader.send(reader.request_frame(1, "GET", "/bytes/163840", true));
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // Ten windows of 16384 bytes make up the 163840. With 100 ms of sleep in each round the reply
    // takes over three write timeouts, though some of it moves in each of them. The 5 s deadline
    // keeps a stalled reply from hanging the test.
    while (!reader.seen(1).ended && !reader.seen(1).reset && std::chrono::steady_clock::now() < deadline) {
        // DATA spends the connection's window (stream 0) as well as the stream's. The connection's
        // starts at 65535 bytes, less than this body, so both need credit.
        reader.send(H2Client::window_frame(0, 16384) + H2Client::window_frame(1, 16384));
        reader.next_frame(100ms);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(reader.seen(1).reset.has_value());
    EXPECT_TRUE(reader.seen(1).ended);
    EXPECT_EQ(reader.seen(1).body.size(), 163840u);
}

TEST(Http2Deadlines, AReplyTheClientNeverTakesIsReset) {
    TestServer server(app(), short_timeouts());
    H2Client client(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}, false);
    client.send(client.request_frame(1, "GET", "/bytes/1048576", true));
    const auto& reply = client.reply(1, 3s);
    // Headers are not subject to flow control, so the status arrives although the zero window lets
    // no body byte through.
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body.empty());
    ASSERT_TRUE(reply.reset.has_value());
    EXPECT_EQ(*reply.reset, NGHTTP2_CANCEL);
}

TEST(Http2StreamedReply, TheProducerPausesAtTheStreamAndTheConnectionBound) {
    reset_counters();
    TestServer server(app());
    constexpr long kChunk = 16384;
    H2Client client(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}, false);
    client.send(client.request_frame(1, "GET", "/flood", true));
    ASSERT_TRUE(eventually([] { return g_produced >= static_cast<long>(kStreamBufferLimit); }));
    // Reaching the limit shows only that the producer ran. The pause gives one that ignores the
    // limit time to overshoot before the count is checked.
    std::this_thread::sleep_for(200ms);
    // Chunks come whole, so the last one asked for may carry the count past the limit by up to
    // 16384 bytes.
    EXPECT_LE(g_produced, static_cast<long>(kStreamBufferLimit) + kChunk);

    // Eight streams: the connection's bound holds them all.
    for (int id = 3; id <= 15; id += 2) client.send(client.request_frame(id, "GET", "/flood", true));
    ASSERT_TRUE(eventually([] { return g_produced >= static_cast<long>(kConnectionStreamBufferLimit); }));
    std::this_thread::sleep_for(200ms);
    // Streams 3 to 15 and the stalled stream 1 make eight, and each may overshoot by one chunk: 8
    // * 16384 = 131072 bytes.
    EXPECT_LE(g_produced, static_cast<long>(kConnectionStreamBufferLimit) + 8 * kChunk);

    // Bytes the client takes make room: the producer goes on.
    const long before = g_produced;
    client.send(H2Client::window_frame(0, 1 << 20) + H2Client::window_frame(1, 1 << 20));
    EXPECT_TRUE(eventually([&] { return g_produced > before; }));
    // Reads on until no frame comes for 100 ms. The flood itself has no end, but the credit of 1
    // MiB does, so the loop finishes.
    while (client.next_frame(100ms)) {
    }
    EXPECT_GT(client.seen(1).body.size(), 0u);
}

TEST(Http2Reset, AResetStopsItsHandler) {
    reset_counters();
    TestServer server(app());
    H2Client client(server.port());
    // The wait of 20 s is far longer than the 2 s allowed below, so the count can drop in time
    // only if the handler is stopped.
    client.send(client.request_frame(1, "GET", "/wait/cancellable/20000", true));
    ASSERT_TRUE(eventually([] { return g_running == 1; }));
    client.send(H2Client::rst_frame(1, NGHTTP2_CANCEL));
    EXPECT_TRUE(eventually([] { return g_running == 0; }, 2s)) << "the handler runs on after the reset";

    // HEADERS and RST_STREAM in one write: the handler never starts.
    std::string pairs;
    for (int id = 3; id < 3 + 2 * 500; id += 2)
        pairs += client.request_frame(id, "GET", "/wait/cancellable/20000", true) +
                 H2Client::rst_frame(id, NGHTTP2_CANCEL);
    // Client streams have odd and rising ids. These 500 run from 3 to 1001, and the request on
    // 2001 shows that the connection still serves after them.
    client.send(pairs);
    client.send(client.request_frame(2001, "GET", "/health", true));
    EXPECT_EQ(client.reply(2001).status, 200);
    // The first handler is included in g_started, so the check tolerates up to 127 of the 500
    // having started.
    EXPECT_LT(g_started, 1 + 128);
    EXPECT_TRUE(eventually([] { return g_running == 0; }, 2s));
}

TEST(Http2Reset, RunningHandlersCountAgainstTheStreamLimit) {
    reset_counters();
    TestServer server(app());
    H2Client client(server.port());
    // 128 handlers that a reset cannot stop early.
    std::string requests;
    for (int id = 1; id < 1 + 2 * 128; id += 2) requests += client.request_frame(id, "GET", "/wait/stubborn/3000", true);
    client.send(requests);
    // All 128 must be running before the resets go out, or a reset could overtake a handler that
    // has not started. The refusals below must also arrive within the 3 s that these handlers
    // wait.
    ASSERT_TRUE(eventually([] { return g_running == 128; }));
    std::string resets;
    for (int id = 1; id < 1 + 2 * 128; id += 2) resets += H2Client::rst_frame(id, NGHTTP2_CANCEL);
    client.send(resets);

    // The streams are gone, their handlers are not: new requests are refused.
    for (int id = 301; id < 311; id += 2) client.send(client.request_frame(id, "GET", "/health", true));
    for (int id = 301; id < 311; id += 2) {
        const auto& refused = client.reply(id, 2s);
        ASSERT_TRUE(refused.reset.has_value()) << id;
        // REFUSED_STREAM tells the client that its request was not processed and may be sent
        // again, unlike the CANCEL of a missed deadline.
        EXPECT_EQ(*refused.reset, NGHTTP2_REFUSED_STREAM);
    }
    EXPECT_EQ(g_most_running, 128);

    // Once they have finished, requests run again.
    ASSERT_TRUE(eventually([] { return g_running == 0; }));
    client.send(client.request_frame(401, "GET", "/health", true));
    EXPECT_EQ(client.reply(401).status, 200);
}


TEST(Http1ClientLeaves, ItsHandlerIsCancelled) {
    reset_counters();
    TestServer server(app());
    const std::string request = "GET /wait/cancellable/20000 HTTP/1.1\r\nHost: x\r\n\r\n";
    // leave takes the pointer by reference because most cases destroy the client through it. The
    // half-close shuts only the sending side and keeps the socket until the round ends.
    struct Case {
        const char* name;
        std::function<void(std::unique_ptr<test::RawClient>&)> leave;
        bool at_once;  // gone before the handler has run long enough to be watched
    } cases[] = {
        {"closes", [](auto& raw) { raw.reset(); }, false},
        {"resets", [](auto& raw) {
             // Lingering for zero seconds makes close send a reset instead of an orderly end, so
             // the server sees an error and not the end of the input.
             linger hard{1, 0};
             ::setsockopt(raw->fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
             raw.reset();
         }, false},
        {"half-closes", [](auto& raw) { ::shutdown(raw->fd(), SHUT_WR); }, false},
        {"closes right behind its request", [](auto& raw) { raw.reset(); }, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counters are not reset between cases, so a start is recognised by its difference from
        // this value.
        const int started = g_started;
        auto raw = std::make_unique<test::RawClient>(server.port());
        raw->send(request);
        if (c.at_once) {
            c.leave(raw);
            // g_running may rise and fall again between two polls once the client has gone.
            // g_started does not go back, so it shows reliably that the handler began.
            ASSERT_TRUE(eventually([&] { return g_started == started + 1; }));
        } else {
            ASSERT_TRUE(eventually([&] { return g_running == 1; }));
            std::this_thread::sleep_for(200ms);  // watched from here on
            c.leave(raw);
        }
        // Again 3 s against a wait of 20 s: running out the timer cannot pass for a cancellation.
        EXPECT_TRUE(eventually([] { return g_running == 0; }, 3s)) << "the handler runs on after its client left";
    }
    EXPECT_EQ(server.request("GET", "/health").status, 200);
}

TEST(Http1ClientLeaves, AClientThatStaysGetsItsRepliesPipelinedOrNot) {
    reset_counters();
    TestServer server(app());
    test::RawClient raw(server.port());
    // The second request comes while the first one's handler is watched.
    raw.send("GET /wait/cancellable/400 HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(eventually([] { return g_running == 1; }));
    std::this_thread::sleep_for(200ms);
    // About half of the first handler's 400 ms is left when this arrives. Bytes that come during
    // the watch must be kept as the next request and not be taken for a client leaving.
    // Connection: close lets read_to_close come to an end.
    raw.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    bool closed = false;
    std::string replies = raw.read_to_close(closed);
    EXPECT_TRUE(closed);
    const auto first = replies.find("waited");
    const auto second = replies.find("Korvi API is active");
    EXPECT_NE(first, std::string::npos) << replies;
    EXPECT_NE(second, std::string::npos) << replies;
    // HTTP/1.1 replies go out in the order of the requests, so the quick second one waits for the
    // slow first.
    EXPECT_LT(first, second);
    // Only the /wait handler counts itself, so 1 means that the first request ran once.
    EXPECT_EQ(g_started, 1);
}

}  // namespace
}  // namespace korvi::http
