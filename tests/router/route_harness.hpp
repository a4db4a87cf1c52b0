#pragma once

#include "db/app_state.hpp"
#include "db/sqlite_pool.hpp"
#include "router/mod.hpp"
#include "support/engine.hpp"
#include "support/env_guard.hpp"
#include "support/fake_smtp_server.hpp"
#include "support/run_async.hpp"
#include "support/test_server.hpp"
#include "utils/email/email_settings.hpp"
#include "utils/email/smtp_delivery.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvi::test {

// The body of an error reply.
inline std::string error_body(std::string_view type, std::string_view message) {
    std::string m(message);
    return R"({"error":{"message":")" + m + R"(","type":")" + std::string(type) + R"("},"message":")" + m + "\"}";
}

// The first capture of `pattern` in `body`; a test failure (and "") when it
// does not match.
inline std::string capture(const std::string& body, const std::string& pattern) {
    std::smatch m;
    if (std::regex_search(body, m, std::regex(pattern)) && m.size() > 1) return m[1].str();
    ADD_FAILURE() << "no " << pattern << " in " << body;
    return {};
}
// The session token a sign-in or registration reply hands over.
inline std::string token_of(const HttpReply& reply) {
    return capture(reply.body, R"re("token":"(wcbph_ije_[0-9a-f-]{36})")re");
}
// The first "id" member of a reply body.
inline std::string id_of(const std::string& body) { return capture(body, R"re("id":"([^"]+)")re"); }

// The whole server over a fresh in-memory local store (and, on the cloud
// engine, a fresh cloud database), run on one runtime thread, with mail
// delivered to a fake relay on loopback. Make it after the settings are set
// and destroy it before they are restored.
class RouteHarness {
public:
    explicit RouteHarness(Engine engine = Engine::local) {
        using testing::SmtpListener;
        email::reset_smtp_transports();
        email::set_delivery_endpoints({relay_.port(SmtpListener::ImplicitTls), relay_.port(SmtpListener::StartTls),
                                       testing::TestCertificates::get().ca_file});
        runtime_.emplace(1);
        state_ = make_engine_state(*runtime_, engine);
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

    // A signed-in account in the store the server uses; its token works at once.
    SignedInUser seed_signed_in_user(std::string email = "ann@example.test", std::string first_name = "Ann") {
        return run(test::seed_signed_in_user(*state_, std::move(email), std::move(first_name)));
    }

    // One request on a new connection; a token, when given, as "Bearer" authorization.
    HttpReply request(std::string_view method, std::string_view path, std::string body = {},
                      std::string_view token = {}, std::vector<http::Header> headers = {}) {
        if (!token.empty()) headers.push_back({"authorization", "Bearer " + std::string(token)});
        return server_->request(method, path, std::move(body), std::move(headers));
    }
    // A JSON body posted.
    HttpReply post(std::string_view path, std::string body, std::string_view token = {}) {
        return request("POST", path, std::move(body), token, {{"content-type", "application/json"}});
    }
    HttpReply get(std::string_view path, std::string_view token = {}) { return request("GET", path, {}, token); }

private:
    testing::FakeSmtpServer relay_;
    std::optional<AsyncRunner> runtime_;
    std::optional<db::AppState> state_;
    std::optional<TestServer> server_;
};

// A route test on one engine per parameter: the server is up when the test
// starts. Set what it needs through `env` in the derived fixture's constructor.
class RouteTest : public ::testing::TestWithParam<Engine> {
protected:
    RouteTest() {
        for (const char* name : kOutsideSettings) env.unset(name);
    }
    void SetUp() override {
        KORVI_SKIP_UNAVAILABLE_ENGINE(GetParam());
        harness_.emplace(GetParam());
        harness_->serve();
    }
    void TearDown() override { harness_.reset(); }

    bool cloud() const { return GetParam() == Engine::cloud; }
    RouteHarness& harness() { return *harness_; }
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return harness_->run(std::move(task));
    }
    HttpReply post(std::string_view path, std::string body, std::string_view token = {}) {
        return harness_->post(path, std::move(body), token);
    }
    HttpReply get(std::string_view path, std::string_view token = {}) { return harness_->get(path, token); }

    EnvGuard env;  // first member: restored after the server is gone

private:
    std::optional<RouteHarness> harness_;
};

}  // namespace korvi::test
