/*
 * Runs the tab and folder operations against an in-memory SQLite store, with a PostgreSQL database
 * that turns up in the cloud slot partway through. Such an operation writes locally and queues a
 * copy for the cloud, so a test drains the queue before it reads the copied rows there. Further
 * tests cover the order of queued copies and deletes, a copy that fails, and the re-keying of an
 * environment whose id equals its name. The tree test at the end needs no store and compares
 * build_tree with a plain scan per folder.
 */
#include "service/tab_service.hpp"

#include "db/store.hpp"
#include "json/writer.hpp"
#include "support/captured_log.hpp"
#include "support/engine.hpp"
#include "support/postgres_cluster.hpp"

#include <gtest/gtest.h>

#include <random>

namespace korvi::service {
namespace {

namespace ts = tab_service;
using test::SignedInUser;

// The local store, and a cloud database that a test connects while an
// operation runs (through the slot's test seam).
class TabServiceLocal : public ::testing::Test {
protected:
    // The order counts: the settings are cleared before the state is built, the runner must exist
    // before run() is used, and the user is seeded before caller_ takes over the id and email.
    void SetUp() override {
        for (const char* name : test::kOutsideSettings) env.unset(name);
        env.unset("KORVI_SEED_USER_PASSWORD");
        runtime_.emplace(1);
        // The database lives in memory and is opened anew for each test, so rows of one test do
        // not reach the next.
        state_ = db::AppState::create(runtime_->run(db::init_sqlite(std::string("sqlite::memory:"))));
        user_ = run(test::seed_signed_in_user(*state_, "ann@example.test", "Ann"));
        caller_ = workspace_access::Caller{user_.id, user_.email};
    }
    // The state is released while the runtime that ran its work still exists.
    void TearDown() override {
        state_.reset();
        runtime_.reset();
    }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return runtime_->run(std::move(task));
    }
    // A cloud database with its schema, not yet in the slot.
    db::PgPool cloud_database(test::PostgresCluster& pg) { return run(db::connect_postgres(pg.create_database())); }
    std::string cloud_value(const db::PgPool& pool, std::string sql) {
        auto rows = run(pool.query(std::move(sql)));
        return rows.size() == 0 || rows.is_null(0, 0) ? std::string("<none>") : std::string(rows.text(0, 0));
    }
    // Only text and integers are rendered. A value of another type, such as a floating-point
    // number, reads as "<null>" just like a real NULL.
    std::string local_value(std::string sql, db::SqlParams p = {}) {
        auto rows = run(state_->sqlite_pool.query(std::move(sql), std::move(p)));
        if (rows.empty()) return "<none>";
        const auto& v = rows.at(0, 0);
        if (auto* s = std::get_if<std::string>(&v)) return *s;
        if (auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
        return "<null>";
    }
    models::CreateNewTabDto tab(std::string id, std::string name, std::string environment = "Dev") {
        models::CreateNewTabDto dto;
        dto.id = std::move(id);
        dto.name = std::move(name);
        dto.method_name = "GET";
        // The tests may pass an environment's name here instead of its id: "F" stands for the row
        // env_f in the first test.
        dto.app_env_id = std::move(environment);
        return dto;
    }
    // Copies may still be waiting when an operation has returned, so reading the cloud without
    // this would race with them.
    void drain() { run(state_->mirror_queue.drained()); }
    // The next operation chooses the local store and finds the pool at its
    // second read of the slot.
    void connect_midway(const db::PgPool& cloud) {
        // A fresh slot is needed because the old one holds the pool after an earlier operation,
        // and the next operation would then choose the cloud from the start.
        state_->cloud_pool = db::CloudPoolSlot();
        state_->cloud_pool.set_after_reads(1, cloud);
    }
    // Binds the user's id as the one parameter, so the statement must have exactly one
    // placeholder. A statement without any goes to the pool directly.
    void local(std::string sql) { run(state_->sqlite_pool.query(std::move(sql), db::params(user_.id))); }
    // The environment "Dev" whose id is its name, in the default workspace,
    // with the tab "old" in it.
    void environment_keyed_by_its_name() {
        // Parents come first: the environment refers to ws_dev and the tab to Dev.
        local("INSERT OR IGNORE INTO tbl_wordspace (id, user_id, name) VALUES ('ws_dev', ?, 'dev')");
        local("INSERT INTO tbl_app_environments (id, user_id, workspace_id, name) VALUES ('Dev', ?, 'ws_dev', 'Dev')");
        run(state_->sqlite_pool.query(
            "INSERT INTO tbl_new_tab (id, app_env_id, name, method_name) VALUES ('old', 'Dev', 'Old', 'GET')", {}));
    }

    // Declared before the runtime and the state, and therefore destroyed after them.
    test::EnvGuard env;
    std::optional<test::AsyncRunner> runtime_;
    std::optional<db::AppState> state_;
    SignedInUser user_;
    workspace_access::Caller caller_;
};

TEST_F(TabServiceLocal, APoolStoredMidCreateGetsTheLocalRowCopiedWithItsParents) {
    KORVI_REQUIRE_POSTGRES(pg);
    test::CapturedLog log("app_lib::service::tab_service");
    db::PgPool cloud = cloud_database(pg);
    // A folder known only locally, in the environment the tab goes into.
    local("INSERT OR IGNORE INTO tbl_wordspace (id, user_id, name) VALUES ('ws_dev', ?, 'dev')");
    // These rows go straight into SQLite, so the cloud knows neither the environment nor the
    // folder; the copy of the tab has to bring them along.
    local("INSERT INTO tbl_app_environments (id, user_id, workspace_id, name) VALUES ('env_f', ?, 'ws_dev', 'F')");
    local("INSERT INTO tbl_folder_name (id, user_id, app_env_id, name, workspace_id) "
          "VALUES ('fld_l', ?, 'env_f', 'Local', 'ws_dev')");

    // The store is chosen before the pool appears; the read-back must still
    // look where the tab was written.
    state_->cloud_pool.set_after_reads(1, cloud);
    // The environment is given by name and the folder id has blanks around it; the saved row must
    // hold the trimmed id.
    auto dto = tab("tab_m", "Mirrored", "F");
    dto.folder_id = " fld_l ";
    models::TabRow saved = run(ts::create_tab(*state_, caller_, dto));
    EXPECT_EQ(saved.id, "tab_m");
    EXPECT_EQ(saved.folder_id, "fld_l");
    drain();

    EXPECT_EQ(cloud_value(cloud, "SELECT name || '/' || folder_id || '/' || workspace_id FROM tbl_new_tab WHERE id = "
                                 "'tab_m'"),
              "Mirrored/fld_l/ws_dev");
    EXPECT_EQ(cloud_value(cloud, "SELECT name FROM tbl_folder_name WHERE id = 'fld_l'"), "Local");
    // The owner as the local store knows them, never their session token.
    EXPECT_EQ(cloud_value(cloud, "SELECT email || '/' || COALESCE(token, 'no token') FROM tbl_user_master WHERE id = '" +
                                     user_.id + "'"),
              "ann@example.test/no token");
    EXPECT_EQ(cloud_value(cloud, "SELECT action FROM tbl_sync_logs WHERE entity_id = 'tab_m'"), "CREATE");
    EXPECT_EQ(log.times("✅ Synced tab 'Mirrored' (tab_m) to PostgreSQL (folder_id: Some(\"fld_l\"))"), 1u)
        << log.text();
}

TEST_F(TabServiceLocal, SuccessiveChangesOfOneRowReachTheCloudInOrder) {
    KORVI_REQUIRE_POSTGRES(pg);
    db::PgPool cloud = cloud_database(pg);
    state_->cloud_pool.set_after_reads(1, cloud);
    run(ts::create_tab(*state_, caller_, tab("tab_o", "first")));
    // The update, too, runs locally: its copy goes behind the create's.
    connect_midway(cloud);
    models::UpdateNewTabDto change;
    change.name = "second";
    change.is_active = false;
    // There is no drain between the two operations, so both copies may be waiting at once. If the
    // create's copy ran last, the cloud would end with the name "first".
    run(ts::update_tab(*state_, caller_, "tab_o", change));
    drain();
    EXPECT_EQ(cloud_value(cloud, "SELECT name || '/' || is_active FROM tbl_new_tab WHERE id = 'tab_o'"),
              "second/false");
}

TEST_F(TabServiceLocal, AFailedCopyIsLoggedAndLeavesTheLocalWriteStanding) {
    KORVI_REQUIRE_POSTGRES(pg);
    test::CapturedLog service_log("app_lib::service::tab_service");
    test::CapturedLog queue_log("app_lib::db");
    queue_log.set_level(spdlog::level::warn);
    db::PgPool cloud = cloud_database(pg);
    // The connection stays usable and only the statement on the tab table fails, so the error
    // arises while the copy is being written.
    run(cloud.query("ALTER TABLE tbl_new_tab RENAME TO tbl_new_tab_gone"));
    state_->cloud_pool.set_after_reads(1, cloud);
    models::TabRow saved = run(ts::create_tab(*state_, caller_, tab("tab_f", "Lost")));
    drain();
    EXPECT_EQ(saved.name, "Lost");
    // The failure is reported once by each layer: the service logs an error with the tab's name,
    // the queue a warning with the task and the row id.
    EXPECT_EQ(service_log.times("error ❌ Failed to sync tab 'Lost' (tab_f) to PostgreSQL: DatabaseError(\""), 1u)
        << service_log.text();
    EXPECT_EQ(queue_log.times("warning mirror task create_tab tab_f failed: DatabaseError("), 1u) << queue_log.text();
}

TEST_F(TabServiceLocal, AnEnvironmentNamedByItsIdIsReKeyedWithItsRows) {
    environment_keyed_by_its_name();
    local("INSERT INTO tbl_app_env_key_values (id, user_id, app_env_id, key) VALUES ('kv', ?, 'Dev', 'k')");

    // The blanks around "Dev" must not keep the environment from being found. Its id is then
    // replaced by a new one of 36 characters.
    models::TabRow saved = run(ts::create_tab(*state_, caller_, tab("new", "New", " Dev ")));
    EXPECT_NE(saved.app_env_id, "Dev");
    EXPECT_EQ(saved.app_env_id.size(), 36u);
    // Rows that referred to the old id must follow to the new one, both the earlier tab and the
    // key value. One environment by that name and none under the old id show that it was re-keyed
    // and not duplicated.
    EXPECT_EQ(local_value("SELECT app_env_id FROM tbl_new_tab WHERE id = 'old'"), saved.app_env_id);
    EXPECT_EQ(local_value("SELECT app_env_id FROM tbl_app_env_key_values WHERE id = 'kv'"), saved.app_env_id);
    EXPECT_EQ(local_value("SELECT COUNT(*) FROM tbl_app_environments WHERE name = 'Dev'"), "1");
    EXPECT_EQ(local_value("SELECT COUNT(*) FROM tbl_app_environments WHERE id = 'Dev'"), "0");
}

TEST_F(TabServiceLocal, AFailedReKeyKeepsTheOldIdAndMakesNoNewEnvironment) {
    environment_keyed_by_its_name();
    // The third of the four statements fails.
    run(state_->sqlite_pool.execute_batch("CREATE TRIGGER no_rekey BEFORE UPDATE OF app_env_id ON tbl_new_tab "
                                          "BEGIN SELECT RAISE(ABORT, 'forced'); END"));
    // Two rounds show that a failed attempt leaves the store in a state where the next create
    // behaves the same.
    for (const char* id : {"n1", "n2"}) {
        models::TabRow saved = run(ts::create_tab(*state_, caller_, tab(id, id)));
        EXPECT_EQ(saved.app_env_id, "Dev") << id;
    }
    // RAISE(ABORT) undoes only the statement that failed, so the earlier statements have to be
    // rolled back as well. A new environment left behind would raise this count above 1.
    EXPECT_EQ(local_value("SELECT COUNT(*) FROM tbl_app_environments"), "1");
    EXPECT_EQ(local_value("SELECT app_env_id FROM tbl_new_tab WHERE id = 'old'"), "Dev");
}

TEST_F(TabServiceLocal, ACopyQueuedBeforeALocalDeleteNeverBringsTheRowBack) {
    KORVI_REQUIRE_POSTGRES(pg);
    db::PgPool cloud = cloud_database(pg);
    connect_midway(cloud);
    models::CreateFolderNameDto folder;
    folder.id = "fld_d";
    folder.name = "Doomed";
    folder.app_env_id = "Dev";
    run(ts::create_folder(*state_, caller_, folder));
    connect_midway(cloud);
    auto dto = tab("tab_d", "Doomed");
    dto.folder_id = "fld_d";
    run(ts::create_tab(*state_, caller_, dto));
    // The copies are queued, maybe not run yet; the deletes go behind them and
    // wait for their own cloud step.
    connect_midway(cloud);
    EXPECT_TRUE(run(ts::delete_tab(*state_, caller_, "tab_d")));
    // Read without a drain, because delete_tab must have finished its cloud step by the time it
    // returns.
    EXPECT_EQ(cloud_value(cloud, "SELECT COUNT(*) FROM tbl_new_tab WHERE id = 'tab_d'"), "0")
        << "gone before the answer";
    EXPECT_EQ(cloud_value(cloud, "SELECT entity_type FROM tbl_deleted_records WHERE id = 'tab_d'"), "tab");
    connect_midway(cloud);
    EXPECT_TRUE(run(ts::delete_folder(*state_, caller_, "fld_d")));
    EXPECT_EQ(cloud_value(cloud, "SELECT COUNT(*) FROM tbl_folder_name WHERE id = 'fld_d'"), "0");
    drain();
    // The two counts are joined as text, so "00" means both tables are empty. A create's copy that
    // ran after its delete would show as a 1.
    EXPECT_EQ(cloud_value(cloud, "SELECT COUNT(*) FROM tbl_new_tab") + cloud_value(cloud, "SELECT COUNT(*) FROM "
                                                                                           "tbl_folder_name"),
              "00");
}

// The tree as a scan of the tab list per folder builds it.
models::CollectionTree tree_by_scans(const std::vector<models::FolderRow>& folders,
                                     const std::vector<models::TabRow>& tabs) {
    // A tab whose folder_id names no listed folder appears nowhere in the tree; only tabs without
    // a folder_id become root tabs. Folders and tabs keep their input order, which the comparison
    // of the JSON texts checks too.
    models::CollectionTree tree;
    for (const auto& f : folders) {
        models::FolderWithTabs node{f, {}};
        for (const auto& t : tabs)
            if (t.folder_id && *t.folder_id == f.id) node.tabs.push_back(t);
        tree.folders.push_back(std::move(node));
    }
    for (const auto& t : tabs)
        if (!t.folder_id) tree.root_tabs.push_back(t);
    return tree;
}

TEST(CollectionTree, OnePassGivesWhatAScanPerFolderGives) {
    // The fixed seed makes the generator give the same sequence in each run, so a failure can be
    // repeated.
    std::mt19937 random(7);
    std::vector<models::FolderRow> folders;
    for (int i = 0; i < 40; ++i) {
        models::FolderRow f;
        f.id = "f" + std::to_string(i);
        f.name = "Folder " + std::to_string(i);
        // Folder 7 gets the parent f2, while multiples of 3 have none. The parent is plain data
        // here: the tree lists the folders side by side.
        if (i % 3) f.parent_id = "f" + std::to_string(i / 3);
        folders.push_back(f);
    }
    // Folder references that only look like a listed id must not match it.
    const std::vector<std::optional<std::string>> references = {std::nullopt, "F1", "f1 ", " f2", "", "gone"};
    std::vector<models::TabRow> tabs;
    for (int i = 0; i < 500; ++i) {
        models::TabRow t;
        t.id = "t" + std::to_string(i);
        // With 40 folders and 6 references the pick runs from 0 to 45. A pick of 42 is past the
        // folders and selects references[2], "f1 ".
        std::size_t pick = random() % (folders.size() + references.size());
        t.folder_id = pick < folders.size() ? std::optional<std::string>(folders[pick].id)
                                            : references[pick - folders.size()];
        tabs.push_back(t);
    }
    models::FolderRow empty;
    // Added after the tabs have drawn their folders, so no tab can refer to it and its list stays
    // empty.
    empty.id = "f_empty";
    folders.push_back(empty);
    std::string expected = json::to_string(tree_by_scans(folders, tabs));
    EXPECT_EQ(json::to_string(ts::build_tree(folders, tabs)), expected);
    EXPECT_NE(expected.find("\"tabs\":[]"), std::string::npos) << "the fixture has an empty folder";
    EXPECT_EQ(json::to_string(ts::build_tree({}, {})), R"({"folders":[],"root_tabs":[]})");
}

}  // namespace
}  // namespace korvi::service
