// GET /api/workspaces/{id}/events through the whole server, over HTTP/1.1
// (a connection per stream) and h2c (the streams of a test on one connection).
#include "db/workspace_events.hpp"
#include "router/route_harness.hpp"
#include "service/event_stream_slots.hpp"
#include "support/raw_client.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <thread>

namespace korvi::router {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::H2Client;

enum class Protocol { http1, h2c };

std::string protocol_name(const ::testing::TestParamInfo<Protocol>& info) {
    return info.param == Protocol::http1 ? "Http1" : "H2c";
}

// The event streams a test opens, as a client sees them: status, headers and
// the body bytes (chunked framing taken off on HTTP/1.1).
class EventStreams {
public:
    // With `stalled`, the client reads nothing until resume(); on h2c it
    // sends no WINDOW_UPDATE either.
    EventStreams(Protocol protocol, unsigned short port, bool stalled = false)
        : protocol_(protocol), port_(port), stalled_(stalled) {
        // On h2c the one connection is made here, before any stream exists; on HTTP/1.1 open()
        // makes a connection for each stream instead.
        if (protocol_ == Protocol::h2c)
            h2_ = std::make_unique<H2Client>(port_, std::vector<std::pair<std::uint16_t, std::uint32_t>>{}, !stalled);
    }

    // Sends the request and returns without reading a reply, so the server may not have subscribed
    // yet. The result is the handle the other methods take: one of the two vectors stays empty, so
    // the sum of their sizes is the new stream's position in the other.
    int open(std::string_view path, std::string_view method = "GET") {
        int index = static_cast<int>(h1_.size() + h2_ids_.size());
        if (protocol_ == Protocol::h2c) {
            // A client's HTTP/2 stream ids are odd and rising: with no stream yet this gives 1,
            // with two already opened 5.
            std::int32_t id = 2 * static_cast<std::int32_t>(h2_ids_.size()) + 1;
            h2_ids_.push_back(id);
            h2_->send(h2_->request_frame(id, method, path, true));
        } else {
            auto s = std::make_unique<H1Stream>();
            s->raw = std::make_unique<test::RawClient>(port_);
            s->raw->send(std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            h1_.push_back(std::move(s));
        }
        return index;
    }

    // Reads until stream `i`'s body holds `needle` (or `timeout` passes).
    const std::string& read_until(int i, std::string_view needle, std::chrono::milliseconds timeout = 10s) {
        // Pumps in steps of 20 ms so that the deadline and the end of the stream are looked at in
        // between. On a timeout the text so far comes back, and the caller's comparison fails
        // showing it. The result refers to the stream's own buffer, so a later read changes it.
        auto deadline = Clock::now() + timeout;
        while (body(i).find(needle) == std::string::npos && !ended(i) && Clock::now() < deadline) pump(i, 20ms);
        return body(i);
    }
    // Reads until the headers of stream `i` are in.
    int status(int i) {
        // 0 stands for headers that have not come; it is also the result when the stream ends
        // first or ten seconds pass.
        auto deadline = Clock::now() + 10s;
        while (status_of(i) == 0 && !ended(i) && Clock::now() < deadline) pump(i, 20ms);
        return status_of(i);
    }
    const http::Headers& headers(int i) {
        // Called for its waiting alone: without it the headers could be looked up before they have
        // arrived.
        status(i);
        return protocol_ == Protocol::h2c ? h2_->seen(h2_ids_[i]).headers : h1_[i]->headers;
    }
    // On h2c a reset counts as an end just like a normal finish. On HTTP/1.1 `closed` is set by
    // the last chunk or by the peer's close, whichever pump() meets.
    bool ended(int i) {
        return protocol_ == Protocol::h2c ? h2_->seen(h2_ids_[i]).ended || h2_->seen(h2_ids_[i]).reset.has_value()
                                          : h1_[i]->closed;
    }

    // The client goes: HTTP/1.1 closes its connection, h2c resets the stream.
    void leave(int i) {
        // Dropping the client object leaves a null `raw`, which pump() checks for. On h2c the
        // connection and its other streams stay.
        if (protocol_ == Protocol::h2c) h2_->send(H2Client::rst_frame(h2_ids_[i], 0x8));  // CANCEL
        else h1_[i]->raw.reset();
    }

    // HTTP/1.1 needs nothing sent: there the client stalls by not calling pump(), and reading
    // again is enough.
    void resume() {
        stalled_ = false;
        if (protocol_ == Protocol::h2c) {
            // The largest window there is: the rest flows without further updates.
            constexpr std::uint32_t kOpen = 0x7fffffff - 65535;
            // HTTP/2 keeps one window for the connection (stream 0) and one per stream, and data
            // needs room in both. The initial 65,535 bytes plus kOpen make 2,147,483,647, the
            // limit; a larger increment could overflow a window, which is a protocol error.
            std::string updates = H2Client::window_frame(0, kOpen);
            for (auto id : h2_ids_) updates += H2Client::window_frame(id, kOpen);
            h2_->send(updates);
        }
    }

private:
    // What is known of one HTTP/1.1 stream: pump() puts bytes into `in`, and decode() moves them
    // on to the status, the headers and the body.
    struct H1Stream {
        std::unique_ptr<test::RawClient> raw;
        std::string in;  // bytes not decoded yet
        bool head_done = false;
        int status = 0;
        http::Headers headers;
        std::string body;
        bool closed = false;
    };

    const std::string& body(int i) {
        return protocol_ == Protocol::h2c ? h2_->seen(h2_ids_[i]).body : h1_[i]->body;
    }
    int status_of(int i) { return protocol_ == Protocol::h2c ? h2_->seen(h2_ids_[i]).status : h1_[i]->status; }

    void pump(int i, std::chrono::milliseconds timeout) {
        if (protocol_ == Protocol::h2c) {
            // The next frame may belong to another stream of the connection, so i plays no part;
            // the callers look their stream up by id afterwards.
            h2_->next_frame(timeout);
            return;
        }
        H1Stream& s = *h1_[i];
        if (!s.raw) return;
        std::string got = s.raw->read_some(timeout);
        if (got.empty()) {
            // An empty read is either a timeout or the peer's close. Peeking tells them apart
            // without taking a byte: recv gives 0 after an orderly close and -1 when the
            // connection is open with nothing to read.
            char probe;
            if (::recv(s.raw->fd(), &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) s.closed = true;
            return;
        }
        s.in += got;
        decode(s);
    }

    // Takes complete pieces off the front of `in` and leaves a partial one for the next call, so
    // it does not matter where the network splits the bytes.
    static void decode(H1Stream& s) {
        if (!s.head_done) {
            auto end = s.in.find("\r\n\r\n");
            if (end == std::string::npos) return;
            std::string head = s.in.substr(0, end);
            s.in.erase(0, end + 4);
            s.head_done = true;
            // In "HTTP/1.1 200 OK" the code is the three characters from offset 9.
            s.status = std::stoi(head.substr(9, 3));
            std::size_t at = head.find("\r\n");
            // `at` stands on the CRLF before a header line, which skips the status line. The last
            // line has no CRLF after it: npos then takes the rest and ends the loop.
            while (at != std::string::npos) {
                std::size_t next = head.find("\r\n", at + 2);
                std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
                auto colon = line.find(':');
                if (colon != std::string::npos) s.headers.add(line.substr(0, colon), line.substr(colon + 2));
                at = next;
            }
        }
        for (;;) {
            auto line_end = s.in.find("\r\n");
            if (line_end == std::string::npos) return;
            // A chunk is its size in hex, CRLF, the data, CRLF. For a size line of "5" and the
            // data "hello", line_end is 1 and size 5, so 1 + 2 + 5 + 2 = 10 bytes must be in
            // before the chunk is taken.
            std::size_t size = std::stoul(s.in.substr(0, line_end), nullptr, 16);
            if (s.in.size() < line_end + 2 + size + 2) return;
            s.body.append(s.in, line_end + 2, size);
            s.in.erase(0, line_end + 2 + size + 2);
            if (size == 0) s.closed = true;
        }
    }

    Protocol protocol_;
    unsigned short port_;
    bool stalled_;
    // Held by pointer so that a body reference returned by read_until() stays valid when a later
    // open() makes the vector grow.
    std::vector<std::unique_ptr<H1Stream>> h1_;
    std::unique_ptr<H2Client> h2_;
    std::vector<std::int32_t> h2_ids_;
};

// Fits a text without line breaks; one with breaks would reach the client as several data lines.
std::string event(std::string_view text) { return "data: " + std::string(text) + "\n\n"; }

// Takes the id in its JSON form, quotes and escapes included, so a test can spell out the escaping
// it expects.
std::string initial(std::string_view json_workspace_id) {
    return event(R"({"message":"connected","type":"initial","workspace_id":)" + std::string(json_workspace_id) + "}");
}

// No store is read: one engine is enough; each test runs on both protocols.
class EventsRoute : public ::testing::TestWithParam<Protocol> {
protected:
    EventsRoute() {
        // The settings are cleared before the harness exists; it is an optional so that its
        // construction can wait for this.
        for (const char* name : test::kOutsideSettings) env_.unset(name);
        harness_.emplace(test::Engine::local);
        harness_->serve();
    }

    EventStreams streams(bool stalled = false) {
        return EventStreams(GetParam(), harness_->server().port(), stalled);
    }
    db::AppState& state() { return harness_->state(); }
    // Goes straight to the channel, so a test can send any text, even one that is not JSON.
    void publish(const std::string& text) { state().workspace_events.send(text); }

    // Whether the channel is back to `count` receivers within 100 ms.
    bool receivers_back_to(std::size_t count) {
        // The server notices a departure a little later, so this polls. 100 ms is far below the
        // keep-alive of fifteen seconds: a receiver freed just by the next keep-alive write would
        // come too late to pass.
        auto deadline = Clock::now() + 100ms;
        while (state().workspace_events.receiver_count() != count) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    // Waits until `count` streams are subscribed.
    void wait_for_receivers(std::size_t count) {
        // A notice reaches the receivers that exist when it is sent, so a test has to wait here
        // between open() and publish(). More receivers than `count` fail as well.
        auto deadline = Clock::now() + 10s;
        while (state().workspace_events.receiver_count() < count && Clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(state().workspace_events.receiver_count(), count);
    }

    test::EnvGuard env_;
    // Declared after env_, so it is destroyed first, while the guarded environment is still in
    // place.
    std::optional<test::RouteHarness> harness_;
};

TEST_P(EventsRoute, FirstBytesHeadersAndTheThreeKeysOfANotice) {
    auto s = streams();
    // No token; a quote and a line feed in the path reach the message escaped.
    int quoted = s.open("/api/workspaces/w%22x%0Ay/events");
    ASSERT_EQ(s.status(quoted), 200);
    EXPECT_EQ(s.headers(quoted).get("content-type").value_or(""), "text/event-stream");
    EXPECT_EQ(s.headers(quoted).get("cache-control").value_or(""), "no-cache");
    EXPECT_EQ(s.headers(quoted).get("access-control-allow-origin").value_or(""), "*");
    // %22 and %0A in the path decode to a quote and a line feed. The JSON has them escaped, so the
    // line feed cannot split the event's data line.
    const std::string first = initial(R"("w\"x\ny")");
    EXPECT_EQ(s.read_until(quoted, first), first);

    // What the publishers send: a time, a kind and the workspace id, nothing more.
    db::publish_workspace_event(state(), "w\"x\ny", "members_updated");
    const std::string& body = s.read_until(quoted, "members_updated");
    static const std::regex notice(R"re(data: \{"timestamp":\d+,"type":"members_updated","workspace_id":"w\\"x\\ny"\}\n\n)re");
    // Matches all that follows the first message, so a further key or a second event would fail.
    EXPECT_TRUE(std::regex_match(body.substr(first.size()), notice)) << body;
}

TEST_P(EventsRoute, EachNoticeReachesTheStreamsItNames) {
    struct Notice {
        std::string text;
        std::vector<std::string> reaches;  // the streams that get it
    };
    // The rules behind the rows: a non-empty string id is compared exactly, with case and blanks;
    // a missing, empty, null or non-string id, or JSON that is not an object, goes to everyone;
    // text that is not JSON goes to no one. The stream "all" gets whatever parses.
    const std::vector<Notice> notices = {
        {R"({"timestamp":1,"type":"t","workspace_id":"w1"})", {"w1", "all"}},
        {R"({"workspace_id":"W1"})", {"W1", "all"}},
        {R"({"workspace_id":""})", {"w1", "W1", "w2", "all"}},
        {R"({"workspace_id":null})", {"w1", "W1", "w2", "all"}},
        {R"({"workspace_id":5})", {"w1", "W1", "w2", "all"}},
        {R"({"workspace_id":"all"})", {"all"}},
        {R"({"timestamp":2,"type":"t"})", {"w1", "W1", "w2", "all"}},
        {R"(["w2",{"workspace_id":"w2"}])", {"w1", "W1", "w2", "all"}},
        {"42", {"w1", "W1", "w2", "all"}},
        {"not json", {}},
        {R"({"workspace_id":"w1 "})", {"all"}},
    };
    const std::vector<std::string> ids = {"w1", "W1", "w2", "all"};
    auto s = streams();
    for (const auto& id : ids) s.open("/api/workspaces/" + id + "/events");
    wait_for_receivers(ids.size());
    for (const auto& n : notices) publish(n.text);
    // Names no workspace, so it reaches the four streams and, coming last, marks where the
    // comparison can stop: a notice passed on wrongly would stand before it.
    const std::string end = R"({"end":true})";
    publish(end);

    for (std::size_t i = 0; i < ids.size(); ++i) {
        std::string expected = initial("\"" + ids[i] + "\"");
        for (const auto& n : notices)
            if (std::find(n.reaches.begin(), n.reaches.end(), ids[i]) != n.reaches.end()) expected += event(n.text);
        expected += event(end);
        EXPECT_EQ(s.read_until(static_cast<int>(i), end), expected) << "stream " << ids[i];
    }
}

TEST_P(EventsRoute, AStalledClientMissesTheOldestThenGoesOn) {
    constexpr int kSent = 20'000;
    // Notices of 1 KB, so that 20,000 of them are more than the kernel's
    // socket buffers hold on a stalled HTTP/1.1 connection.
    const std::string pad(1000, 'x');
    auto notice = [&](int seq) {
        return R"({"seq":)" + std::to_string(seq) + R"(,"pad":")" + pad + R"(","workspace_id":"w1"})";
    };
    auto s = streams(/*stalled=*/true);
    int stalled = s.open("/api/workspaces/w1/events");
    wait_for_receivers(1);
    // The server runs in the test's own process, so that is the memory to measure. Taken after the
    // stream has subscribed, to leave the set-up out.
    long rss_before = test::rss_kib(::getpid());
    // In small steps while the stream keeps up (it waits for more each time),
    // then, once it waits on the client instead, the rest at once.
    auto& channel = state().workspace_events;
    int sent = 0;
    // A waiter on the channel means the stream has taken what was sent and wants more; none within
    // 100 ms means it is held up writing to the client. Steps of 50 stay well below the channel's
    // capacity, so nothing is lost before that point.
    for (bool keeping_up = true; keeping_up && sent < kSent;) {
        for (int k = 0; k < 50; ++k, ++sent) publish(notice(sent));
        auto deadline = Clock::now() + 100ms;
        while (channel.waiter_count() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(100us);
        keeping_up = channel.waiter_count() == 1;
    }
    // More than two channels' worth must be left to send, or the loss checked below might not
    // happen.
    ASSERT_LT(sent, kSent - 2 * static_cast<int>(db::kWorkspaceEventCapacity)) << "the client's stall took everything";
    for (; sent < kSent; ++sent) publish(notice(sent));
    long rss_stalled = test::rss_kib(::getpid());
    s.resume();
    // The comma closes the number, so 19999 cannot match as the start of a longer one.
    const std::string last = R"({"seq":)" + std::to_string(kSent - 1) + ",";
    const std::string& body = s.read_until(stalled, last, 30s);
    ASSERT_NE(body.find(last), std::string::npos) << "the stream reaches the last notice";
    EXPECT_FALSE(s.ended(stalled));

    std::vector<int> seen;
    static const std::regex stamp(R"re(data: \{"seq":(\d+),)re");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), stamp); it != std::sregex_iterator(); ++it)
        seen.push_back(std::stoi((*it)[1].str()));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), 0);
    EXPECT_EQ(seen.back(), kSent - 1);
    // Expected is 0, 1 and so on up to the stall, one jump, then the texts the channel still held,
    // up to 19999. A second jump would mean a loss after the client resumed.
    int gaps = 0;
    for (std::size_t k = 1; k < seen.size(); ++k) {
        ASSERT_GT(seen[k], seen[k - 1]);
        if (seen[k] != seen[k - 1] + 1) ++gaps;
    }
    EXPECT_EQ(gaps, 1) << "one run of the oldest notices is lost";
    EXPECT_GE(static_cast<int>(seen.size()), static_cast<int>(db::kWorkspaceEventCapacity));
    EXPECT_LT(static_cast<int>(seen.size()), kSent);
    // Unbounded, the stream would hold all 20 MB of notices.
    EXPECT_LT(rss_stalled - rss_before, 8 * 1024) << "KiB held while the client stalls";
}

TEST_P(EventsRoute, ADepartingClientFreesItsReceiver) {
    auto s = streams();
    int first = s.open("/api/workspaces/w1/events");
    int second = s.open("/api/workspaces/all/events");
    wait_for_receivers(2);
    s.read_until(first, "initial");
    s.leave(first);
    EXPECT_TRUE(receivers_back_to(1)) << "after a close or an RST_STREAM";

    // The other stream (on h2c the same connection) goes on.
    publish(R"({"workspace_id":"w9"})");
    EXPECT_NE(s.read_until(second, "w9").find(event(R"({"workspace_id":"w9"})")), std::string::npos);

    // The receiver of `second` still counts, hence 1 and not 0 after the HEAD.
    int head = s.open("/api/workspaces/w1/events", "HEAD");
    EXPECT_EQ(s.status(head), 200);
    EXPECT_EQ(s.headers(head).get("content-type").value_or(""), "text/event-stream");
    EXPECT_TRUE(receivers_back_to(1)) << "HEAD keeps no subscription";
    s.leave(second);
    EXPECT_TRUE(receivers_back_to(0));
}

TEST_P(EventsRoute, KeepAliveAfterFifteenIdleSeconds) {
    auto s = streams();
    int idle = s.open("/api/workspaces/w1/events");
    const std::string first = initial("\"w1\"");
    s.read_until(idle, first);
    // Taken when the client has the first message, a little after the server armed its timer, so
    // the wait can measure slightly under fifteen seconds; hence the bounds of 14 and 16.
    auto start = Clock::now();
    const std::string& body = s.read_until(idle, first + ":\n\n", 20s);
    auto waited = Clock::now() - start;
    EXPECT_EQ(body, first + ":\n\n");
    EXPECT_GE(waited, 14s);
    EXPECT_LE(waited, 16s);
}

TEST_P(EventsRoute, PastItsBoundsAStreamIsRefusedWith503AndRetryAfter) {
    namespace es = service::event_streams;
    // The bounds are shared by the whole process. The destructor puts them back also when an
    // ASSERT leaves the test early.
    struct Restore {
        es::StreamBounds saved = es::stream_bounds();
        ~Restore() { es::set_stream_bounds(saved); }
    } restore;
    auto open_streams_are = [](std::size_t n) {
        auto deadline = Clock::now() + 5s;
        while (es::open_streams() != n && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
        return es::open_streams() == n;
    };
    // In each case one bound is 2 and the other 5, so with two streams open it is clear which one
    // refuses the third.
    struct Case {
        const char* name;
        es::StreamBounds bounds;
        std::string refusal;
    } cases[] = {
        {"per address", {.total = 5, .per_address = 2},
         "Too many event streams are open from this address (at most 2); try again later."},
        {"over the server", {.total = 2, .per_address = 5},
         "Too many event streams are open (at most 2); try again later."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        es::set_stream_bounds(c.bounds);
        auto s = streams();
        int first = s.open("/api/workspaces/w1/events");
        int second = s.open("/api/workspaces/all/events");
        EXPECT_EQ(s.status(first), 200);
        EXPECT_EQ(s.status(second), 200);
        int third = s.open("/api/workspaces/w2/events");
        EXPECT_EQ(s.status(third), 503);
        EXPECT_EQ(s.headers(third).get("retry-after").value_or(""), "10");
        // Sent outside `s` but from the same address: on h2c this shows that the count goes beyond
        // one connection. It also gives the refusal's text.
        auto refused = harness_->request("GET", "/api/workspaces/w3/events");
        EXPECT_EQ(refused.status, 503);
        EXPECT_EQ(refused.body, c.refusal);
        EXPECT_EQ(refused.headers.get("access-control-allow-origin").value_or(""), "*");
        // A stream that ends gives its place back.
        s.leave(first);
        // Just `second` is left: the refused requests took no place.
        ASSERT_TRUE(open_streams_are(1));
        int again = s.open("/api/workspaces/w1/events");
        EXPECT_EQ(s.status(again), 200);
        EXPECT_NE(s.read_until(again, "initial").find("initial"), std::string::npos);
        s.leave(second);
        s.leave(again);
        // Waits for 0 so that streams of this case do not use up the next case's bounds.
        EXPECT_TRUE(open_streams_are(0));
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, EventsRoute, ::testing::Values(Protocol::http1, Protocol::h2c), protocol_name);

// Refusals are the same on both protocols; HTTP/1.1 shows them.
class EventsRouteRefusals : public test::RouteTest {};

TEST_P(EventsRouteRefusals, OpenNoSubscription) {
    // The byte FF occurs in no valid UTF-8 text, so the id cannot be decoded.
    auto bad = harness().request("GET", "/api/workspaces/w%FF/events");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "Invalid URL: the path parameter is not valid UTF-8");
    auto post = harness().request("POST", "/api/workspaces/w1/events");
    EXPECT_EQ(post.status, 405);
    auto head = harness().request("HEAD", "/api/workspaces/w1/events");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    // The receiver of a HEAD may go a moment after the reply, so the count gets 100 ms to reach 0.
    auto deadline = Clock::now() + 100ms;
    while (harness().state().workspace_events.receiver_count() != 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(harness().state().workspace_events.receiver_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Local, EventsRouteRefusals, ::testing::Values(test::Engine::local), test::engine_name);

}  // namespace
}  // namespace korvi::router
