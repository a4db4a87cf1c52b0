// GET /api/workspaces/{id}/events through the whole server.
#include "router/route_harness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace korvi::router {
namespace {

// No store is read: one engine is enough.
class EventsRoute : public test::RouteTest {
protected:
    // Whether the channel is back to `count` receivers within 100 ms.
    bool receivers_back_to(std::size_t count) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        while (harness().state().workspace_events.receiver_count() != count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
};

TEST_P(EventsRoute, HeadAndRefusalsOpenNoSubscription) {
    auto head = harness().request("HEAD", "/api/workspaces/w1/events");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers.get("content-type").value_or(""), "text/event-stream");
    EXPECT_EQ(head.headers.get("cache-control").value_or(""), "no-cache");
    EXPECT_EQ(head.headers.get("access-control-allow-origin").value_or(""), "*");
    EXPECT_EQ(head.body, "");
    auto bad = harness().request("GET", "/api/workspaces/w%FF/events");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "Invalid URL: the path parameter is not valid UTF-8");
    auto post = harness().request("POST", "/api/workspaces/w1/events");
    EXPECT_EQ(post.status, 405);
    EXPECT_TRUE(receivers_back_to(0));
}

INSTANTIATE_TEST_SUITE_P(Local, EventsRoute, ::testing::Values(test::Engine::local), test::engine_name);

}  // namespace
}  // namespace korvi::router
