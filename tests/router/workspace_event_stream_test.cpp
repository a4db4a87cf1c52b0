// The event stream's body on its own: what next() yields, and when.
#include "router/workspace_event_stream.hpp"

#include "db/workspace_events.hpp"
#include "support/run_async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <thread>

namespace korvi::router::workspace_router {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The times around a next() call or a send. A stream arms its keep-alive
// while a next() runs (the one that yielded the first message, an event or a
// comment), so the comment that follows is due one interval after a moment
// between that call's start and its end: measured from the start it is never
// early, and a busy machine only makes it later.
struct Span {
    Clock::time_point started, ended;
};

class EventStreamBody : public ::testing::Test {
protected:
    // A stream for `workspace_id` whose first message has been taken.
    std::shared_ptr<http::BodyStream> open(std::string workspace_id, std::chrono::milliseconds keep_alive) {
        auto reply = event_stream_reply(channel_.subscribe(), std::move(workspace_id), keep_alive);
        EXPECT_TRUE(next(*reply.stream).has_value());
        return reply.stream;
    }
    std::optional<std::string> next(http::BodyStream& stream) {
        return runner_.run([&] { return stream.next(); });
    }
    // Publishes `text` after `delay`, from another thread; the future holds
    // the times around the send.
    std::future<Span> send_later(std::chrono::milliseconds delay, std::string text) {
        return std::async(std::launch::async, [this, delay, text] {
            std::this_thread::sleep_for(delay);
            Span send;
            send.started = Clock::now();
            channel_.send(text);
            send.ended = Clock::now();
            return send;
        });
    }

    db::BroadcastSender channel_{db::kWorkspaceEventCapacity};
    test::AsyncRunner runner_{1};
};

std::string notice(std::string_view workspace_id) { return db::workspace_event_text(workspace_id, "members_updated", 7); }

TEST_F(EventStreamBody, FirstMessageThenPassedTextsByteForByte) {
    auto reply = event_stream_reply(channel_.subscribe(), "w1");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers.get("content-type").value_or(""), "text/event-stream");
    EXPECT_EQ(reply.headers.get("cache-control").value_or(""), "no-cache");
    EXPECT_EQ(next(*reply.stream), "data: {\"message\":\"connected\",\"type\":\"initial\",\"workspace_id\":\"w1\"}\n\n");

    // Not re-serialised: blanks and key order stay as published. Line breaks
    // (CR, LF, CRLF alike) split the text into data lines of one event.
    const std::string spaced = R"({ "workspace_id" : "w1", "b":1, "a":2 })";
    channel_.send(spaced);
    EXPECT_EQ(next(*reply.stream), "data: " + spaced + "\n\n");
    channel_.send("{\"workspace_id\":\"w1\",\r\"a\":1,\r\n\"b\":2\n}\n");
    EXPECT_EQ(next(*reply.stream), "data: {\"workspace_id\":\"w1\",\ndata: \"a\":1,\ndata: \"b\":2\ndata: }\ndata: \n\n");
}

TEST_F(EventStreamBody, KeepAliveCommentWhenIdleOnly) {
    constexpr auto interval = 400ms;
    // next() with the times around it.
    auto timed_next = [this](http::BodyStream& stream, Span& call) {
        call.started = Clock::now();
        auto got = next(stream);
        call.ended = Clock::now();
        return got;
    };
    auto timed_open = [&](Span& call) {
        auto reply = event_stream_reply(channel_.subscribe(), "w1", interval);
        EXPECT_TRUE(timed_next(*reply.stream, call).has_value());
        return reply.stream;
    };

    // Idle: a comment after one interval, then after each further one (not
    // one per two intervals).
    Span previous, call;
    auto idle = timed_open(previous);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(timed_next(*idle, call), ":\n\n");
        EXPECT_GE(call.ended - previous.started, interval) << i;
        EXPECT_LT(call.ended - previous.ended, 2 * interval) << i;
        previous = call;
    }

    // Notices flowing faster than the interval: events only. A comment is
    // right only when the notice was not in the channel before the interval
    // had passed (a late sender thread on a busy machine); it then follows.
    auto busy = timed_open(previous);
    for (int i = 0; i < 6; ++i) {
        auto sent = send_later(interval / 3, notice("w1"));
        auto got = timed_next(*busy, call);
        if (got == ":\n\n") {
            EXPECT_GE(sent.get().ended, previous.started + interval) << i << ": a comment while a notice was waiting";
            got = timed_next(*busy, call);
        }
        EXPECT_EQ(got, "data: " + notice("w1") + "\n\n") << i;
        previous = call;
    }

    // An event restarts the interval; a dropped text does not: the comment
    // comes before a full interval from the dropped text's send.
    auto stream = timed_open(previous);
    auto dropped = send_later(interval * 3 / 4, notice("w2"));
    EXPECT_EQ(timed_next(*stream, call), ":\n\n");
    EXPECT_GE(call.ended - previous.started, interval);
    EXPECT_LT(call.ended, dropped.get().started + interval) << "the dropped text must not restart the interval";
    channel_.send(notice("w1"));
    EXPECT_EQ(timed_next(*stream, previous), "data: " + notice("w1") + "\n\n");
    EXPECT_EQ(timed_next(*stream, call), ":\n\n");
    EXPECT_GE(call.ended - previous.started, interval) << "a full interval from the event";
}

TEST_F(EventStreamBody, LagIsSkippedAndTheStreamGoesOn) {
    auto stream = open("all", 10s);
    for (int i = 0; i < 3000; ++i) channel_.send(notice("n" + std::to_string(i)));
    EXPECT_EQ(next(*stream), "data: " + notice("n1976") + "\n\n") << "the oldest text still held, no error";
    for (int i = 1977; i < 3000; ++i) ASSERT_EQ(next(*stream), "data: " + notice("n" + std::to_string(i)) + "\n\n");
    channel_.send(notice("last"));
    EXPECT_EQ(next(*stream), "data: " + notice("last") + "\n\n");
}

TEST_F(EventStreamBody, EndsWhenTheChannelClosesOrTheClientLeaves) {
    {
        auto sender = std::make_unique<db::BroadcastSender>(db::kWorkspaceEventCapacity);
        auto reply = event_stream_reply(sender->subscribe(), "w1", 10s);
        next(*reply.stream);
        auto closing = std::async(std::launch::async, [&] {
            std::this_thread::sleep_for(50ms);
            sender.reset();
        });
        EXPECT_EQ(next(*reply.stream), std::nullopt);
    }

    // The connection's terminal cancellation ends a waiting next() at once,
    // leaving no waiter; dropping the body frees the receiver.
    auto stream = open("w1", 10s);
    EXPECT_EQ(channel_.receiver_count(), 1u);
    asio::cancellation_signal leave;
    auto pending = asio::co_spawn(runner_.io(), stream->next(),
                                  asio::bind_cancellation_slot(leave.slot(), asio::use_future));
    auto deadline = Clock::now() + 5s;
    while (channel_.waiter_count() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(channel_.waiter_count(), 1u);
    auto start = Clock::now();
    asio::post(runner_.io(), [&] { leave.emit(asio::cancellation_type::terminal); });
    EXPECT_EQ(pending.get(), std::nullopt);
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(channel_.waiter_count(), 0u);
    stream.reset();
    EXPECT_EQ(channel_.receiver_count(), 0u);
}

}  // namespace
}  // namespace korvi::router::workspace_router
