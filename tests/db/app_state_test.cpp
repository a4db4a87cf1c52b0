/*
 * Checks the cloud pool slot, session tokens and workspace events of an AppState, then the
 * broadcast channel behind the events on its own. Coroutines are handed to an AsyncRunner, while
 * send() and try_receive() are called directly. Each receiver reads from its own position in the
 * channel and gets a text, a count of missed texts or the close. Tests of parked receivers poll
 * waiter_count() or sleep before going on, so that a send meets a real wait. Only the test of the
 * replaced pool needs a PostgreSQL server.
 */
#include "db/app_state.hpp"
#include "db/workspace_events.hpp"
#include "postgres_test_util.hpp"
#include "support/postgres_cluster.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

using namespace korvi::db;
using korvi::db::testing::AsyncRunner;
namespace asio = boost::asio;

namespace {

// Turns the three outcomes of a receive into one string so that whole sequences can be compared: a
// lag of 3 becomes "lagged 3". A test must not send the text "closed", since it would look the
// same as the end of the channel.
std::string text_of(const BroadcastReceiver::Received& r) {
    if (auto* s = std::get_if<std::string>(&r)) return *s;
    if (auto* l = std::get_if<BroadcastReceiver::Lagged>(&r)) return "lagged " + std::to_string(l->missed);
    return "closed";
}

// The next text, or "aborted" when the wait is cancelled.
asio::awaitable<std::string> text_or_abort(BroadcastReceiver& receiver) {
    try {
        co_return text_of(co_await receiver.receive());
    } catch (const boost::system::system_error& e) {
        // An error other than cancellation comes back as its message, so it shows up in the
        // comparison of a failed check instead of as an exception.
        co_return e.code() == asio::error::operation_aborted ? "aborted" : e.what();
    }
}

}  // namespace

TEST(AppStateTest, CloudSlotIsEmptyUntilStoredAndTheReplacedPoolCloses) {
    KORVI_REQUIRE_POSTGRES(pg);
    AsyncRunner runner(4);
    AppState state = AppState::create(SqlitePool{});
    AppState copy = state;
    EXPECT_FALSE(runner.run([&] { return get_cloud_pool(state); }).has_value());

    std::string first_url = pg.create_database();
    PgPoolSettings settings;
    settings.max_connections = 2;
    {
        // first and got live only in this block. When it ends, the slot is left holding the first
        // pool, and storing the second one below lets it go.
        PgPool first = runner.run([&] { return open_postgres_pool(first_url, settings); });
        runner.run([&] { return set_cloud_pool(state, first); });
        auto got = runner.run([&] { return get_cloud_pool(copy); });
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(got->same_pool(first)) << "the copy shares the slot and the pool";
    }
    PgPool second = runner.run([&] { return open_postgres_pool(pg.create_database(), settings); });
    // Stored through the copy and read back through the original, the reverse of the block above,
    // so sharing is checked in both directions.
    runner.run([&] { return set_cloud_pool(copy, second); });
    EXPECT_TRUE(runner.run([&] { return get_cloud_pool(state); })->same_pool(second));

    // Nobody holds the first pool any more: its connections go back to the server.
    std::string sql = "SELECT count(*) FROM pg_stat_activity WHERE datname = '" +
                      korvi::test::PostgresCluster::database_name(first_url) + "'";
    // The server drops closed connections with some delay, so the count is polled for up to five
    // seconds. It is asked through the admin URL because a connection to the first database would
    // count itself. The check after the loop asks once more, so a timeout fails with the actual
    // number.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pg.query_value(pg.admin_url(), sql) != "0" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(pg.query_value(pg.admin_url(), sql), "0");
}

TEST(AppStateTest, SeamStoresThePoolRightAfterTheNthRead) {
    CloudPoolSlot slot;
    // With 2, the first and second reads return the empty slot, the pool goes in right after the
    // second, and reads three and four find it. An empty PgPool is enough because only its
    // presence is checked.
    slot.set_after_reads(2, PgPool{});
    EXPECT_FALSE(slot.get().has_value());
    EXPECT_FALSE(slot.get().has_value()) << "the second read still sees the empty slot";
    EXPECT_TRUE(slot.get().has_value());
    EXPECT_TRUE(slot.get().has_value()) << "stored for good";
}

TEST(AppStateTest, SessionTokensIgnoreBlanksAndKeepTextAsGiven) {
    AsyncRunner runner(1);
    AppState state = AppState::create(SqlitePool{});
    AppState copy = state;
    // Tokens are added and removed through state but looked up through copy, so each lookup also
    // shows that both share one set. The coroutine refers to the parameter t, which stays alive
    // because run() waits for the result.
    auto add = [&](std::string t) { runner.run([&] { return add_session_token(state, t); }); };
    auto remove = [&](std::string t) { runner.run([&] { return remove_session_token(state, t); }); };
    auto has = [&](std::string t) { return runner.run([&] { return has_session_token(copy, t); }); };

    // The last entry holds a no-break space and an ideographic space: Unicode blanks are ignored
    // like ASCII ones.
    for (const char* blank : {"", "   ", "\t\n", "\u00a0\u3000"}) add(blank);
    EXPECT_EQ(state.session_tokens.size(), 0u);

    // Added twice on purpose: the size of 1 checked below shows that duplicates are not kept.
    add(" lead");
    add(" lead");
    EXPECT_TRUE(has(" lead"));
    EXPECT_FALSE(has("lead")) << "stored untrimmed";
    EXPECT_EQ(copy.session_tokens.size(), 1u);

    // Removing an unknown or blank token changes nothing and raises no error.
    remove("never-added");
    remove("   ");
    EXPECT_EQ(state.session_tokens.size(), 1u);
    remove(" lead");
    EXPECT_FALSE(has(" lead"));
}

TEST(AppStateTest, WorkspaceEventTextIsCompactWithSortedKeys) {
    EXPECT_EQ(workspace_event_text("ws_1", "collections_updated", 1700000000123),
              R"({"timestamp":1700000000123,"type":"collections_updated","workspace_id":"ws_1"})");
    // A quote inside an id is escaped, so the text stays valid JSON.
    EXPECT_EQ(workspace_event_text("w\"1", "t", 0), R"({"timestamp":0,"type":"t","workspace_id":"w\"1"})");
}

TEST(AppStateTest, EventsBeforeAnySubscriberAreDroppedAndLaterOnesStamped) {
    AppState state = AppState::create(SqlitePool{});
    EXPECT_EQ(state.workspace_events.receiver_count(), 0u);
    publish_workspace_event(state, "ws_1", "collections_updated");  // returns, nobody listens

    BroadcastReceiver stream = state.workspace_events.subscribe();
    EXPECT_FALSE(stream.try_receive().has_value()) << "nothing sent before subscribing reaches the stream";

    // The exact stamp cannot be known in advance, so it is bounded by the wall clock just before
    // publishing and five seconds later, both in milliseconds.
    auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
    publish_workspace_event(state, "ws_2", "tabs_updated");
    auto got = stream.try_receive();
    ASSERT_TRUE(got.has_value());
    std::string text = text_of(*got);
    // Skips the fixed prefix, which relies on timestamp being the first key; stoll then stops at
    // the comma after the digits.
    auto stamp = std::stoll(text.substr(std::string(R"({"timestamp":)").size()));
    EXPECT_GE(stamp, before);
    EXPECT_LT(stamp, before + 5000);
    EXPECT_EQ(text.substr(text.find(",\"type\"")), R"(,"type":"tabs_updated","workspace_id":"ws_2"})");
}

TEST(BroadcastChannelTest, EverySubscriberGetsEveryTextInOrder) {
    BroadcastSender sender(kWorkspaceEventCapacity);
    BroadcastReceiver a = sender.subscribe();
    BroadcastReceiver b = sender.subscribe();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(sender.send("m" + std::to_string(i)));
    // The first receiver is drained before the second is touched, so this also shows that reading
    // from one takes nothing away from the other.
    for (BroadcastReceiver* r : {&a, &b}) {
        for (int i = 0; i < 5; ++i) EXPECT_EQ(text_of(*r->try_receive()), "m" + std::to_string(i));
        EXPECT_FALSE(r->try_receive().has_value());
    }
}

// The channel holds 1024 texts. Sending 1024 loses nothing, 1025 pushes out one, and 3000 pushes
// out 3000 - 1024 = 1976.
TEST(BroadcastChannelTest, ALaggingReceiverLearnsHowManyItMissed) {
    struct Case { int sent; std::uint64_t missed; };
    for (const Case c : {Case{1024, 0}, Case{1025, 1}, Case{3000, 1976}}) {
        BroadcastSender sender(kWorkspaceEventCapacity);
        BroadcastReceiver slow = sender.subscribe();
        for (int i = 0; i < c.sent; ++i) sender.send(std::to_string(i));
        int first = 0;
        // The lag is reported once, before any text, and moves the receiver to the oldest text
        // still held. After 3000 sends the next text is "1976", because numbering starts at 0, and
        // 1024 texts follow.
        if (c.missed > 0) {
            EXPECT_EQ(text_of(*slow.try_receive()), "lagged " + std::to_string(c.missed)) << c.sent;
            first = static_cast<int>(c.missed);
        }
        int got = 0;
        while (auto r = slow.try_receive()) {
            EXPECT_EQ(text_of(*r), std::to_string(first + got)) << c.sent;
            ++got;
        }
        EXPECT_EQ(got, c.sent - first) << "then the oldest text still held, and every later one";
    }
}

TEST(BroadcastChannelTest, WaitingReceiverWakesOnSendAndEndsWhenSendersAreGone) {
    AsyncRunner runner(2);
    // Held by pointer so that the test can destroy this sender at a chosen moment while the copy
    // keeps the channel open.
    auto sender = std::make_unique<BroadcastSender>(kWorkspaceEventCapacity);
    BroadcastReceiver receiver = sender->subscribe();
    BroadcastSender copy = *sender;

    // The lambda is passed without being called: co_spawn then keeps it alive as long as the
    // coroutine runs, and its captures stay reachable.
    auto received = asio::co_spawn(
        runner.io(),
        [&]() -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> out;
            for (;;) {
                auto r = co_await receiver.receive();
                out.push_back(text_of(r));
                if (std::holds_alternative<BroadcastReceiver::Closed>(r)) co_return out;
            }
        },
        asio::use_future);
    // The outcome does not hang on this delay: the receiver subscribed before the sends, so a late
    // start would still find both texts.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // parked in receive()
    sender->send("one");
    copy.send("two");
    sender.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(received.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "a copy of the sender still lives";
    { BroadcastSender last = std::move(copy); }
    // The last sender went away in the block above. Texts already sent are delivered before the
    // close is reported.
    EXPECT_EQ(received.get(), (std::vector<std::string>{"one", "two", "closed"}));
}

// The server's streams wait on the loops of several worker threads, and a
// notice is sent from any of them: every loop's receivers wake, the sender's
// own included, for each text and at the close.
TEST(BroadcastChannelTest, ReceiversOnSeveralLoopsAllWake) {
    // Receivers are dealt out by i % 3, so every loop carries two of them: 0 and 3, 1 and 4, 2 and
    // 5.
    std::vector<std::unique_ptr<AsyncRunner>> loops;
    for (int i = 0; i < 3; ++i) loops.push_back(std::make_unique<AsyncRunner>(1));
    auto sender = std::make_unique<BroadcastSender>(kWorkspaceEventCapacity);
    std::vector<BroadcastReceiver> receivers;
    // The coroutines keep references to these elements, so the vector must be filled before the
    // first one starts and must not grow afterwards.
    for (int i = 0; i < 6; ++i) receivers.push_back(sender->subscribe());
    auto read_all = [](BroadcastReceiver& r) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        for (;;) {
            std::string text = co_await text_or_abort(r);
            out.push_back(text);
            if (text == "closed") co_return out;
        }
    };
    std::vector<std::future<std::vector<std::string>>> got;
    for (int i = 0; i < 6; ++i) got.push_back(asio::co_spawn(loops[i % 3]->io(), read_all(receivers[i]), asio::use_future));
    // Waits until all six are parked. A receiver that was not yet waiting would pick the text up
    // from the channel without being woken, and the wake-up across loops would go untested.
    auto wait_parked = [&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (sender->waiter_count() < 6 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(sender->waiter_count(), 6u);
    };
    wait_parked();
    sender->send("from outside");
    wait_parked();
    std::promise<void> sent;
    // Sends from the second loop, which also runs receivers 1 and 4, so a send has to wake waiters
    // on its own loop as well as on the others.
    asio::post(loops[1]->io(), [&] {
        sender->send("from a loop");
        sent.set_value();
    });
    // The posted function uses sender and sent, so it must have finished before the sender is
    // destroyed below.
    sent.get_future().wait();
    wait_parked();
    sender.reset();
    for (auto& g : got) EXPECT_EQ(g.get(), (std::vector<std::string>{"from outside", "from a loop", "closed"}));
}

// A stream races every wait against its keep-alive timer, and a client that
// leaves cancels the wait: neither may leave a waiter parked in the channel.
TEST(BroadcastChannelTest, CancelledWaitsLeaveNoWaiterBehindAndLoseNoText) {
    using namespace asio::experimental::awaitable_operators;
    AsyncRunner runner(2);
    BroadcastSender sender(kWorkspaceEventCapacity);
    BroadcastReceiver idle = sender.subscribe();
    runner.run([&]() -> asio::awaitable<void> {
        asio::steady_timer tick(co_await asio::this_coro::executor);
        for (int i = 0; i < 50; ++i) {
            tick.expires_after(std::chrono::milliseconds(1));
            // When one side completes, the operator cancels the other and waits for it to end. The
            // timer yields no value, so its win appears as monostate in the result.
            auto won = co_await (idle.receive() || tick.async_wait(asio::use_awaitable));
            EXPECT_TRUE(std::holds_alternative<std::monostate>(won)) << "nothing was sent: the timer wins";
            // The same situation with the deadline built into the receive: running out of time
            // gives an empty optional, not an error.
            auto timed_out = co_await idle.receive_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
            EXPECT_FALSE(timed_out.has_value());
        }
    });
    // 50 rounds with two unfinished waits each make 100 chances to leave a waiter behind.
    EXPECT_EQ(sender.waiter_count(), 0u);

    // Three parked receivers; the first to park leaves (its slot is refilled
    // from the end of the list), the other two still get the next text.
    std::vector<BroadcastReceiver> receivers;
    for (int i = 0; i < 3; ++i) receivers.push_back(sender.subscribe());
    // Created at full size up front, since the running coroutines are bound to slots of these
    // signals and the signals must stay in place until the waits are over.
    std::vector<asio::cancellation_signal> leave(3);
    std::vector<std::future<std::string>> got;
    for (int i = 0; i < 3; ++i) {
        got.push_back(asio::co_spawn(runner.io(), text_or_abort(receivers[i]),
                                     asio::bind_cancellation_slot(leave[i].slot(), asio::use_future)));
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sender.waiter_count() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(sender.waiter_count(), 3u);
    // Spawned coroutines react by default only to terminal cancellation; a weaker type would leave
    // the receiver parked and the get() below blocked.
    asio::post(runner.io(), [&] { leave[0].emit(asio::cancellation_type::terminal); });
    // get() returns only after the coroutine has ended, so the count checked next is settled at 3
    // - 1 = 2.
    EXPECT_EQ(got[0].get(), "aborted");
    EXPECT_EQ(sender.waiter_count(), 2u);
    sender.send("after");
    EXPECT_EQ(got[1].get(), "after");
    EXPECT_EQ(got[2].get(), "after");
    EXPECT_EQ(sender.waiter_count(), 0u);
    EXPECT_EQ(text_of(*receivers[0].try_receive()), "after") << "the one that left loses nothing";
    // After all its abandoned waits, this receiver still stands where it subscribed. The text is
    // already held, so the call completes without another send.
    EXPECT_EQ(text_of(runner.run([&] { return idle.receive(); })), "after");
}
