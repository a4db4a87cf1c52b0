#pragma once

#include "db/app_state.hpp"
#include "db/postgres_pool.hpp"
#include "db/sqlite_pool.hpp"
#include "db/store.hpp"
#include "error/app_error.hpp"
#include "service/session_token.hpp"
#include "support/env_guard.hpp"
#include "support/postgres_cluster.hpp"
#include "support/run_async.hpp"
#include "utils/uuid.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <utility>

// Every feature is tested on both engines: the local store (SQLite in memory)
// and the cloud store (a fresh database of the throwaway PostgreSQL cluster).
//
//   class TabService : public test::EngineTest {
//   protected:
//       TabService() { env.set("KORVI_PASSWORD_PEPPER", ":test_peppr:"); }
//   };
//   TEST_P(TabService, Creates) { auto user = run(test::seed_signed_in_user(state())); ... }
//   INSTANTIATE_TEST_SUITE_P(Engines, TabService, test::kEngines, test::engine_name);
namespace korvi::test {

enum class Engine { local, cloud };

inline const auto kEngines = ::testing::Values(Engine::local, Engine::cloud);

inline std::string engine_name(const ::testing::TestParamInfo<Engine>& info) {
    return info.param == Engine::cloud ? "PostgreSQL" : "SQLite";
}

// Why the engine cannot run on this machine (no PostgreSQL server binary);
// empty when it can.
inline std::string engine_unavailable(Engine engine) {
    return engine == Engine::cloud ? PostgresCluster::unavailable_reason() : std::string();
}

// Skips the test, loudly, when the engine cannot run here.
#define KORVI_SKIP_UNAVAILABLE_ENGINE(engine)                                                  \
    if (auto korvi_engine_reason = ::korvi::test::engine_unavailable(engine);                  \
        !korvi_engine_reason.empty()) {                                                        \
        GTEST_SKIP() << "\n*** POSTGRESQL TESTS SKIPPED: " << korvi_engine_reason << " ***\n"; \
    }

// Settings that would send a test to a database or network of the machine;
// every engine fixture unsets them.
inline constexpr const char* kOutsideSettings[] = {"POSTGRES_URL", "DATABASE_URL", "POSTGRES_HOST",
                                                    "KORVI_REACHABILITY_ADDRS"};

// A pool on a new database of the cluster, stored in the state's cloud slot.
inline boost::asio::awaitable<void> attach_cloud_database(const db::AppState& state) {
    std::string url = PostgresCluster::instance().create_database();
    db::PgPool pool = co_await db::connect_postgres(url);
    co_await db::set_cloud_pool(state, std::move(pool));
}

// A fresh in-memory local store, its pools on `runner`; on the cloud engine
// with a fresh cloud database as well.
inline db::AppState make_engine_state(AsyncRunner& runner, Engine engine) {
    db::AppState state = db::AppState::create(runner.run(db::init_sqlite(std::string("sqlite::memory:"))));
    if (engine == Engine::cloud) runner.run(attach_cloud_database(state));
    return state;
}

struct SignedInUser {
    std::string id;
    std::string email;
    std::string first_name;
    std::string token;
};

// Writes `user`'s account (a verified, active row holding its session token)
// into a store: the same account in several databases, e.g. one connected later.
inline boost::asio::awaitable<void> write_signed_in_user(const db::Store& store, const SignedInUser& user) {
    static constexpr db::Statement kInsertSignedIn{
        .postgres = "INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified, token) "
                    "VALUES ($1, $2, $3, '', TRUE, TRUE, $4)",
        .sqlite = "INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified, token) "
                  "VALUES (?, ?, ?, '', 1, 1, ?)"};
    auto params = db::params(user.id, user.first_name, user.email, user.token);
    co_await store.execute(kInsertSignedIn, std::move(params));
}

// A verified, active account with a fresh session token, written to the store
// the state uses now (the cloud one when it holds a pool): the token
// middleware accepts the token and signs this user in.
inline boost::asio::awaitable<SignedInUser> seed_signed_in_user(const db::AppState& state,
                                                                std::string email = "ann@example.test",
                                                                std::string first_name = "Ann") {
    SignedInUser user{"usr_" + util::new_uuid_v4(), std::move(email), std::move(first_name),
                      std::string(service::kSessionTokenPrefix) + util::new_uuid_v4()};
    db::Store store = co_await db::Store::from(state);
    co_await write_signed_in_user(store, user);
    co_return user;
}

// A test fixture over one engine per parameter: its own runtime thread and a
// fresh state. Set what the test needs through `env` in the derived
// fixture's constructor; it is all put back after the test.
class EngineTest : public ::testing::TestWithParam<Engine> {
protected:
    EngineTest() {
        for (const char* name : kOutsideSettings) env.unset(name);
    }
    void SetUp() override {
        KORVI_SKIP_UNAVAILABLE_ENGINE(GetParam());
        runtime_.emplace(1);
        state_ = make_engine_state(*runtime_, GetParam());
    }
    void TearDown() override {
        state_.reset();
        runtime_.reset();
    }

    bool cloud() const { return GetParam() == Engine::cloud; }
    db::AppState& state() { return *state_; }
    // The store the state uses now (the cloud one on the cloud engine).
    db::Store store() {
        if (auto cloud = run(db::get_cloud_pool(*state_))) return db::Store(std::move(*cloud));
        return db::Store(state_->sqlite_pool);
    }
    // The runtime's context, for work a test starts without waiting for it.
    boost::asio::io_context& io() { return runtime_->io(); }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return runtime_->run(std::move(task));
    }

    // The kind and text of the AppError the operation throws.
    template <class T>
    std::pair<AppError::Kind, std::string> failure(boost::asio::awaitable<T> task) {
        try {
            run(std::move(task));
        } catch (const AppError& e) {
            return {e.kind(), e.message()};
        }
        ADD_FAILURE() << "no AppError";
        return {};
    }

    EnvGuard env;  // first member: restored after everything else is gone

private:
    std::optional<AsyncRunner> runtime_;
    std::optional<db::AppState> state_;
};

}  // namespace korvi::test
