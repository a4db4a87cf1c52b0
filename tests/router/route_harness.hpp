#pragma once

#include "db/app_state.hpp"
#include "db/sqlite_pool.hpp"
#include "router/mod.hpp"
#include "support/fake_smtp_server.hpp"
#include "support/run_async.hpp"
#include "support/test_server.hpp"
#include "utils/email/email_settings.hpp"
#include "utils/email/smtp_delivery.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvi::test {

// The body of an error reply.
inline std::string error_body(std::string_view type, std::string_view message) {
    std::string m(message);
    return R"({"error":{"message":")" + m + R"(","type":")" + std::string(type) + R"("},"message":")" + m + "\"}";
}

// The whole server over a fresh in-memory local store, run on one runtime
// thread, with mail delivered to a fake relay on loopback. Make it after the
// settings are set and destroy it before they are restored.
class RouteHarness {
public:
    RouteHarness() {
        using testing::SmtpListener;
        email::reset_smtp_transports();
        email::set_delivery_endpoints({relay_.port(SmtpListener::ImplicitTls), relay_.port(SmtpListener::StartTls),
                                       testing::TestCertificates::get().ca_file});
        runtime_.emplace(1);
        state_ = db::AppState::create(run(db::init_sqlite(std::string("sqlite::memory:"))));
    }
    ~RouteHarness() {
        server_.reset();
        state_.reset();
        runtime_.reset();
        email::reset_smtp_transports();
        email::set_delivery_endpoints({});
    }
    RouteHarness(const RouteHarness&) = delete;
    RouteHarness& operator=(const RouteHarness&) = delete;

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return runtime_->run(std::move(task));
    }

    // Starts the server once the store holds what the test needs.
    void serve() { server_.emplace(router::create_router(*state_)); }

    db::AppState& state() { return *state_; }
    TestServer& server() { return *server_; }
    testing::FakeSmtpServer& relay() { return relay_; }

private:
    testing::FakeSmtpServer relay_;
    std::optional<AsyncRunner> runtime_;
    std::optional<db::AppState> state_;
    std::optional<TestServer> server_;
};

}  // namespace korvi::test
