/*
 * Starts twenty creates of the same key at once against a SQLite file and checks that they all end
 * up with one row. A four-thread runner drives the service coroutines, futures collect their
 * results, and the table is counted once all have finished.
 */
#include "service/environment_service.hpp"

#include "support/engine.hpp"
#include "support/env_guard.hpp"
#include "support/run_async.hpp"
#include "service/workspace_rows.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <stdlib.h>

namespace korvi::service {
namespace {

namespace rows = test::workspace_rows;

// On a file database the statements of simultaneous requests run on several
// threads at once, so a create's lookup and write can interleave with another's.
TEST(EnvironmentServiceFile, SimultaneousCreatesOfOneKeyMakeOneVariable) {
    test::EnvGuard env;
    // Clears settings from the surrounding shell, so the test depends only on what it sets itself.
    for (const char* name : test::kOutsideSettings) env.unset(name);
    env.set("KORVI_DB_KEY", "environment-test-key").unset("DATABASE_MAX_CONNECTIONS");
    char pattern[] = "/tmp/korvi-env-XXXXXX";
    std::filesystem::path dir = mkdtemp(pattern);
    {
        // The inner scope closes the store, the state and the runner before the folder is deleted
        // below.
        test::AsyncRunner runtime(4);
        db::AppState state =
            db::AppState::create(runtime.run(db::init_sqlite("sqlite://" + (dir / "env.db").string() + "?mode=rwc")));
        test::SignedInUser user = runtime.run(test::seed_signed_in_user(state));
        db::Store store(state.sqlite_pool);
        runtime.run(rows::workspace(store, "w1", user.id, "W"));
        runtime.run(rows::environment(store, "e1", "w1", user.id, "Dev"));

        workspace_access::Caller caller{user.id, user.email};
        // Sized up front and never grown, so its elements do not move while creates are using
        // them.
        std::vector<models::CreateEnvKeyValueDto> bodies(20);  // each lives until its create ends
        std::vector<std::future<models::EnvKeyValueRow>> creates;
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            // The environment is given by its name; the count below uses its id, e1.
            bodies[i].app_env_id = "Dev";
            bodies[i].key = "API_URL";
            bodies[i].values = "v" + std::to_string(i);
            // Only starts the create. Waiting for each future here would run them one after
            // another and remove the overlap.
            creates.push_back(boost::asio::co_spawn(runtime.io(),
                                                    environment_service::create_key_value(state, caller, bodies[i]),
                                                    boost::asio::use_future));
        }
        std::set<std::string> ids;
        // get() rethrows, so a create that lost the race with an error also fails the test.
        for (auto& f : creates) ids.insert(f.get().id);
        EXPECT_EQ(ids.size(), 1u);
        auto count = runtime.run(store.fetch_scalar<std::int64_t>(
            {"", "SELECT COUNT(*) FROM tbl_app_env_key_values WHERE app_env_id = 'e1'"}, {}));
        // Equal ids alone would not rule out an extra row that no create returned.
        EXPECT_EQ(count, 1);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvi::service
