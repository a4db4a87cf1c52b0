// The account lookups by e-mail are served by the LOWER(email) index: the
// plan each engine makes for the very statement the services run.
#include "service/account_lookup.hpp"
#include "support/engine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace korvi::test {
namespace {

class AccountLookup : public EngineTest {};

TEST_P(AccountLookup, EmailLookupUsesTheLowerEmailIndex) {
    db::Store store = this->store();
    // Enough accounts that reading them all would cost more than the index.
    constexpr db::Statement kManyAccounts{
        .postgres = "INSERT INTO tbl_user_master (id, email) "
                    "SELECT 'u' || i, 'User' || i || '@example.test' FROM generate_series(1, 3000) AS i",
        .sqlite = "INSERT INTO tbl_user_master (id, email) "
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                  "SELECT 'u' || i, 'User' || i || '@example.test' FROM n"};
    // Postgres plans from table statistics, which the bulk insert leaves out of date until ANALYZE
    // runs. SQLite gets a statement with no effect.
    constexpr db::Statement kAnalyze{.postgres = "ANALYZE tbl_user_master", .sqlite = "SELECT 1"};
    run(store.execute(kManyAccounts, {}));
    run(store.execute(kAnalyze, {}));

    // The prefix goes onto the services' own constants, so a change to the lookup is planned here
    // too. Named strings keep the text alive while explain is in use.
    const std::string pg = "EXPLAIN " + std::string(service::kSelectUserByEmail.postgres);
    const std::string lite = "EXPLAIN QUERY PLAN " + std::string(service::kSelectUserByEmail.sqlite);
    const db::Statement explain{.postgres = pg, .sqlite = lite};
    // Postgres returns its plan as one text column, and SQLite puts the readable part in the last
    // of several. The branch is chosen at compile time because the two row types have different
    // accessors.
    auto plan_text = [](const auto& rows) {
        std::string text;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if constexpr (std::is_same_v<std::decay_t<decltype(rows)>, db::PgRows>) {
                text += std::string(rows.text(i, 0)) + "\n";
            } else {
                text += std::get<std::string>(rows.at(i, rows.columns().size() - 1)) + "\n";
            }
        }
        return text;
    };
    // EXPLAIN plans the lookup without running it, so only the index name in the plan matters, not
    // a matching row.
    std::string plan = run(store.with_rows(explain, db::params(std::string("user1234@EXAMPLE.test")), plan_text));
    EXPECT_NE(plan.find("idx_user_master_email_lower"), std::string::npos) << plan;
}

INSTANTIATE_TEST_SUITE_P(Engines, AccountLookup, kEngines, engine_name);

}  // namespace
}  // namespace korvi::test
