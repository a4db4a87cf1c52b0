// The cloud copies of history rows written to the local store while a cloud
// database appears.
#include "service/history_service.hpp"

#include "support/engine.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>

#include <string>
#include <vector>

namespace korvi::service::history_service {
namespace {

using test::Engine;

constexpr db::Statement kCloudRows{
    .postgres = "SELECT id, user_id, method, url, status, status_text, time_ms::bigint as time_ms, size_kb, headers, "
                "body_content, response_body, created_at::text as created_at FROM tbl_request_history ORDER BY id",
    .sqlite = {}};

class HistoryCopies : public test::EngineTest {
protected:
    void SetUp() override {
        KORVI_SKIP_UNAVAILABLE_ENGINE(Engine::cloud);
        test::EngineTest::SetUp();
        user_ = run(test::seed_signed_in_user(state()));
        // A cloud database that knows the user, not yet in the state's slot.
        cloud_ = run(db::connect_postgres(test::PostgresCluster::instance().create_database()));
        constexpr db::Statement kUser{
            .postgres = "INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified) "
                        "VALUES ($1, $2, $3, '', TRUE, TRUE)",
            .sqlite = {}};
        run(db::Store(*cloud_).execute(kUser, db::params(user_.id, user_.first_name, user_.email)));
    }
    void TearDown() override {
        cloud_.reset();
        test::EngineTest::TearDown();
    }

    models::CreateHistoryDto dto(std::string url) {
        models::CreateHistoryDto d;
        d.user_id = user_.id;
        d.method = "POST";
        d.url = std::move(url);
        d.status = 201;
        d.headers = "x-api-key: k";
        d.body_content = "{}";
        return d;
    }
    std::vector<models::HistoryRow> cloud_rows() {
        run(state().mirror_queue.drained());
        return run(db::Store(*cloud_).fetch_all<models::HistoryRow>(kCloudRows, {}));
    }
    // The slot of `of` gets the cloud pool right after the operation's first
    // read (its store choice), so its second read finds one.
    void connect_after_store_choice(const db::AppState& of) { of.cloud_pool.set_after_reads(1, *cloud_); }
    // Copies queued from now on wait behind a task that takes this long.
    void hold_queue(std::chrono::milliseconds ms) {
        db::MirrorTask hold = [ms]() -> Task<void> {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, ms);
            co_await timer.async_wait(boost::asio::use_awaitable);
        };
        state().mirror_queue.push(io().get_executor(), "test", "hold", std::move(hold));
    }
    // The state's store and queue with a slot of its own that does so.
    db::AppState connecting() {
        db::AppState s = state();
        s.cloud_pool = db::CloudPoolSlot();
        connect_after_store_choice(s);
        return s;
    }

    test::SignedInUser user_;
    std::optional<db::PgPool> cloud_;
};

TEST_P(HistoryCopies, AnInsertReachesACloudPoolThatAppearedAfterIt) {
    connect_after_store_choice(state());
    models::HistoryRow local = run(create_history(state(), dto("http://example.test/a")));
    EXPECT_EQ(local.created_at.size(), 19u);  // answered from SQLite

    std::vector<models::HistoryRow> copied = cloud_rows();
    ASSERT_EQ(copied.size(), 1u);
    const models::HistoryRow& c = copied[0];
    EXPECT_EQ(c.id, local.id);
    EXPECT_EQ(c.user_id, user_.id);
    EXPECT_EQ(c.method, "POST");
    EXPECT_EQ(c.url, "http://example.test/a");
    EXPECT_EQ(c.status, 201);
    EXPECT_EQ(c.headers, "x-api-key: k");
    EXPECT_EQ(c.body_content, "{}");
    EXPECT_EQ(c.response_body, std::nullopt);

    // A second copy of the same id changes nothing.
    models::HistoryRow again = local;
    again.url = "http://example.test/changed";
    run(mirror_insert_history(*cloud_, again));
    std::vector<models::HistoryRow> after = cloud_rows();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].url, "http://example.test/a");
    EXPECT_EQ(after[0].created_at, c.created_at);
}

TEST_P(HistoryCopies, ARemovalAfterAnInsertLeavesNoCloudRow) {
    using Remove = Task<bool> (*)(const db::AppState&, const models::HistoryRow&);
    const Remove removals[] = {
        [](const db::AppState& s, const models::HistoryRow& row) { return clear_history(s, row.user_id); },
        [](const db::AppState& s, const models::HistoryRow& row) { return delete_history(s, row.id, row.user_id); },
    };
    for (Remove remove : removals) {
        // Both writes local, both copied: the removal's copy must not overtake the insert's.
        hold_queue(std::chrono::milliseconds(100));
        models::HistoryRow row = run(create_history(connecting(), dto("http://example.test/a")));
        EXPECT_TRUE(run(remove(connecting(), row)));
        EXPECT_EQ(cloud_rows().size(), 0u);

        // The insert copied, the removal straight on the cloud database: it waits for the copy.
        hold_queue(std::chrono::milliseconds(100));
        db::AppState connected = connecting();
        row = run(create_history(connected, dto("http://example.test/b")));
        EXPECT_TRUE(run(remove(connected, row)));
        EXPECT_EQ(cloud_rows().size(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(LocalWrites, HistoryCopies, ::testing::Values(Engine::local), test::engine_name);

}  // namespace
}  // namespace korvi::service::history_service
