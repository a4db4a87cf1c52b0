/*
 * Starts the database through init_sqlite and checks the state it leaves: the key in use, the
 * schema and the files on disk. The tests follow a start from its URL to the key, the conversion
 * of a plaintext file and the schema, and disturb one of these steps at a time. Settings travel
 * through environment variables, which must be set before init_sqlite is called. run_async drives
 * each coroutine to its end, so the checks see a finished start.
 */
#include "db/sqlite_convert.hpp"
#include "db/sqlite_init.hpp"
#include "db/sqlite_key.hpp"
#include "db/sqlite_schema.hpp"
#include "db/sqlite_test_util.hpp"

#include <gtest/gtest.h>

#include <set>

namespace korvi::db {
namespace {

using namespace testing;

// Returns a set, so the order of sqlite_master does not matter in comparisons. The filter drops
// SQLite's own objects, such as the sqlite_autoindex entries made for UNIQUE columns, which would
// otherwise appear among the indexes.
std::set<std::string> names_of(const SqlitePool& pool, const char* type) {
    SqliteRows rows = run_async([&] {
        SqlParams params(1, std::string(type));
        return pool.query("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%'", params);
    });
    std::set<std::string> names;
    for (std::size_t i = 0; i < rows.size(); ++i) names.insert(std::get<std::string>(rows.at(i, 0)));
    return names;
}

// Lets plain test code run a query: it blocks until the rows are there, and an AppError passes
// through to the caller.
SqliteRows query(const SqlitePool& pool, const char* sql) {
    return run_async([&] { return pool.query(sql, {}); });
}

// Every index of a database brought up to date, new or upgraded.
const std::set<std::string> kIndexes = {
    "idx_sync_logs_user", "idx_sync_logs_created_at", "idx_deleted_records_type", "idx_recycle_bin_expires_at",
    "idx_recycle_bin_workspace", "idx_history_user_created", "idx_ws_members_ws", "idx_ws_invites_ws",
    "idx_ws_members_user", "idx_ws_members_email", "idx_ws_invites_user", "idx_ws_invites_email",
    "idx_workspace_user", "idx_user_mapping_user", "idx_user_mapping_invite", "idx_environments_workspace",
    "idx_env_key_values_env", "idx_folder_env", "idx_tab_env", "idx_tab_folder", "idx_ws_feature_flag_uniq",
    "idx_user_master_email_lower", "idx_user_master_token"};

TEST(SqliteInit, MemoryDatabaseGetsTheWholeSchemaAndNoFiles) {
    SqliteFileEnv env;
    SqlitePool pool = run_async([] { return init_sqlite("sqlite::memory:"); });
    // No environment key is set, and a memory database gets no vault key in its place.
    EXPECT_FALSE(pool.options().key);
    const std::set<std::string> tables = {
        "tbl_user_master", "tbl_user_mapping", "tbl_documents", "tbl_app_setting", "tbl_wordspace",
        "tbl_app_environments", "tbl_app_env_key_values", "tbl_folder_name", "tbl_new_tab", "tbl_request_history",
        "tbl_sync_logs", "tbl_deleted_records", "tbl_recycle_bin", "tbl_workspace_invites", "tbl_user_session",
        "tbl_open_tabs_state", "tbl_tab_response_cache", "tbl_workspace_members", "tbl_workspace_feature_flags"};
    EXPECT_EQ(names_of(pool, "table"), tables);
    EXPECT_EQ(names_of(pool, "index"), kIndexes);
    // The seed needs the user usr_default, which a new database lacks.
    EXPECT_EQ(query(pool, "SELECT count(*) FROM tbl_wordspace").at(0, 0), SqliteValue{std::int64_t{0}});
    // Added columns come last, in order.
    SqliteRows tab = query(pool, "SELECT * FROM tbl_new_tab");
    const auto& cols = tab.columns();
    ASSERT_GE(cols.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(cols.end() - 3, cols.end()),
              (std::vector<std::string>{"protocol", "body_type", "workspace_id"}));
    // References are enforced.
    EXPECT_THROW(query(pool, "INSERT INTO tbl_documents (id, user_id, url) VALUES ('d', 'nobody', 'u')"), AppError);
    EXPECT_TRUE(std::filesystem::is_empty(env.dir()));
}

TEST(SqliteInit, MemoryDatabaseTakesTheTrimmedEnvironmentKey) {
    SqliteFileEnv env;
    // The outer spaces go, while the inner space and the apostrophe belong to the key.
    config::set_env("SQLITE_PASSWORD", "  it's secret  ");
    SqlitePool pool = run_async([] { return init_sqlite("sqlite::memory:"); });
    EXPECT_EQ(pool.options().key, "it's secret");
    EXPECT_FALSE(exists(env.path(".korvi_vault.key")));
}

TEST(SqliteInit, NewFileIsEncryptedFromTheStartWithTheVaultKey) {
    SqliteFileEnv env;
    const std::string db = env.path("fresh.db");
    {
        // The inner block ends this pool first, so the checks after it meet the file as a later
        // start would.
        SqlitePool pool = run_async([&] { return init_sqlite("sqlite://" + db + "?mode=rwc"); });
        query(pool, "INSERT INTO tbl_user_master (id, email) VALUES ('u1', 'a@b.test')");
    }
    // The start above saved a vault beside the file; this call reads it and gives the same key
    // instead of making a new one.
    const std::string key = resolve_vault_key(db);
    EXPECT_THROW(open_file(db), AppError);
    EXPECT_EQ(count_rows(*open_file(db, key), "tbl_user_master"), 1);

    // The next start opens it with the same key and keeps the row.
    SqlitePool again = run_async([&] { return init_sqlite("sqlite://" + db + "?mode=rwc"); });
    EXPECT_EQ(query(again, "SELECT email FROM tbl_user_master").at(0, 0), SqliteValue{std::string("a@b.test")});
}

TEST(SqliteInit, VaultThatCannotBeSavedStopsTheStartAndCreatesNoDatabase) {
    SqliteFileEnv env;
    // The folder does not exist, so the vault, which lives beside the database, cannot be written.
    // A database made anyway would be encrypted with a key that is lost when the process ends.
    const std::string db = env.path("nofolder/korvi.db");
    try {
        run_async([&] { return init_sqlite("sqlite://" + db + "?mode=rwc"); });
        ADD_FAILURE() << "started without a saved key";
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::DatabaseError);
    }
    EXPECT_FALSE(exists(db));
}

TEST(SqliteInit, WrongKeyFailsBothAttempts) {
    SqliteFileEnv env;
    const std::string db = env.path("locked.db");
    open_file(db, std::string("right"))->execute_batch("CREATE TABLE x (a)");
    // An environment key takes the place of the vault. The start tries "wrong" and then no key at
    // all; the file needs "right", so both attempts fail and SQLite's error gets through.
    config::set_env("KORVI_DB_KEY", "wrong");
    try {
        run_async([&] { return init_sqlite("sqlite://" + db + "?mode=rwc"); });
        ADD_FAILURE() << "opened with the wrong key";
    } catch (const AppError& e) {
        EXPECT_EQ(e.message(), "error returned from database: (code: 26) file is encrypted or is not a database");
    }
}

// A plaintext file that cannot be converted (a reader holds its log) still
// opens, through the keyless retry.
TEST(SqliteInit, PlaintextFileThatCannotBeConvertedOpensWithoutKey) {
    SqliteFileEnv env;
    const std::string db = env.path("plain.db");
    auto reader = open_file(db);
    // The open transaction holds a snapshot, so the log cannot be emptied and the conversion gives
    // up, while the database stays readable.
    reader->execute_batch("PRAGMA journal_mode=WAL; CREATE TABLE keep (v); INSERT INTO keep VALUES (1);"
                          "BEGIN; SELECT count(*) FROM keep;");
    SqlitePool pool = run_async([&] { return init_sqlite("sqlite://" + db + "?mode=rwc"); });
    reader->execute_batch("COMMIT");
    // The options must show the key really in use: a further connection opened from them with a
    // key would fail on this plaintext file.
    EXPECT_FALSE(pool.options().key);
    EXPECT_EQ(query(pool, "SELECT count(*) FROM keep").at(0, 0), SqliteValue{std::int64_t{1}});
}

// A file of an earlier version: tables without later columns, a legacy table,
// rows without workspace ids, the default user and no workspace.
TEST(SqliteInit, OlderPlaintextFileIsConvertedAndBroughtUpToDate) {
    SqliteFileEnv env;
    const std::string db = env.path("old.db");
    // The rows are linked so that one value can be followed: folder f1 points to environment e1,
    // and e1 to workspace w1. The user is usr_default, which the seed needs, and w1 is inactive.
    open_file(db)->execute_batch(R"(
        CREATE TABLE tbl_user_master (id TEXT PRIMARY KEY NOT NULL, first_name TEXT NOT NULL DEFAULT '',
            email TEXT NOT NULL UNIQUE, password TEXT NOT NULL DEFAULT '', is_active INTEGER NOT NULL DEFAULT 1);
        CREATE TABLE tbl_wordspace (id TEXT PRIMARY KEY NOT NULL, user_id TEXT NOT NULL, name TEXT NOT NULL,
            "type" TEXT NOT NULL DEFAULT 'Private', password TEXT, color_code TEXT, icons TEXT,
            is_active INTEGER NOT NULL DEFAULT 1);
        CREATE TABLE tbl_app_environments (id TEXT PRIMARY KEY NOT NULL, user_id TEXT NOT NULL,
            workspace_id TEXT NOT NULL, name TEXT NOT NULL, color_code TEXT, icons TEXT);
        CREATE TABLE tbl_folder_name (id TEXT PRIMARY KEY NOT NULL, user_id TEXT NOT NULL, app_env_id TEXT NOT NULL,
            name TEXT NOT NULL, created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP, color_code TEXT, icons TEXT);
        CREATE TABLE tbl_sync_logs (id TEXT PRIMARY KEY NOT NULL, user_id TEXT NOT NULL, user_name TEXT,
            action TEXT NOT NULL, entity_type TEXT NOT NULL, entity_id TEXT, entity_name TEXT, details TEXT,
            created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP);
        CREATE TABLE tbl_user_otp (id TEXT);
        INSERT INTO tbl_user_master (id, email) VALUES ('usr_default', 'dev@local.test');
        INSERT INTO tbl_wordspace (id, user_id, name, is_active) VALUES ('w1', 'usr_default', 'old', 0);
        INSERT INTO tbl_app_environments VALUES ('e1', 'usr_default', 'w1', 'env', NULL, NULL);
        INSERT INTO tbl_folder_name (id, user_id, app_env_id, name) VALUES ('f1', 'usr_default', 'e1', 'f');
    )");

    SqlitePool pool = run_async([&] { return init_sqlite("sqlite://" + db + "?mode=rwc"); });
    EXPECT_FALSE(is_plaintext_sqlite(db));
    SqliteRows user = query(pool, "SELECT is_verified, otp_code, token FROM tbl_user_master");
    // The old row had neither column: is_verified reads as its default 0, and token as NULL.
    EXPECT_EQ(user.at(0, 0), SqliteValue{std::int64_t{0}});
    EXPECT_EQ(user.at(0, 2), SqliteValue{});
    // The log table has no rows, but a result still names its columns, so a count of 2 shows that
    // both were added.
    EXPECT_EQ(query(pool, "SELECT previous_state, new_state FROM tbl_sync_logs").columns().size(), 2u);
    EXPECT_FALSE(names_of(pool, "table").contains("tbl_user_otp"));
    EXPECT_EQ(names_of(pool, "index"), kIndexes);
    // Filled in through the folder's environment: f1 belongs to e1, and e1 to w1.
    EXPECT_EQ(query(pool, "SELECT workspace_id FROM tbl_folder_name").at(0, 0), SqliteValue{std::string("w1")});
    // The inactive w1 does not hold back the seed, which adds ws_dev beside it.
    SqliteRows seeded = query(pool, "SELECT name, \"type\", is_active FROM tbl_wordspace WHERE id = 'ws_dev'");
    ASSERT_EQ(seeded.size(), 1u);
    EXPECT_EQ(seeded.at(0, 0), SqliteValue{std::string("dev")});
    EXPECT_EQ(seeded.at(0, 1), SqliteValue{std::string("Personal")});

    // A second run changes nothing.
    SqliteRows before = query(pool, "SELECT * FROM tbl_wordspace ORDER BY id");
    // The schema is applied again to a database that has it already, so its steps must be
    // repeatable: the seed may not add a second row, nor may an existing value change.
    run_async([&] { return apply_sqlite_schema(pool); });
    SqliteRows after = query(pool, "SELECT * FROM tbl_wordspace ORDER BY id");
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t r = 0; r < after.size(); ++r) {
        for (std::size_t c = 0; c < after.columns().size(); ++c) EXPECT_EQ(after.at(r, c), before.at(r, c));
    }
}

TEST(SqliteInit, ScriptFailureFailsTheStart) {
    SqliteFileEnv env;
    const std::string db = env.path("bad.db");
    // The table already exists, but without created_at. The error for the missing column must end
    // the start; if it were swallowed, the program would run on a half-built schema.
    open_file(db)->execute_batch("CREATE TABLE tbl_sync_logs (id TEXT PRIMARY KEY, user_id TEXT)");
    try {
        run_async([&] { return init_sqlite("sqlite://" + db + "?mode=rwc"); });
        ADD_FAILURE() << "schema script did not fail";
    } catch (const AppError& e) {
        EXPECT_EQ(e.message(), "error returned from database: (code: 1) no such column: created_at");
    }
}

TEST(SqliteInit, ConfiguredSqliteUrlIsUsedAsItStands) {
    SqliteFileEnv env;
    // The path is relative, so the database lands in the current folder, which is the one env
    // stands for. The vault goes beside it, and the default data folder is not created because the
    // URL already gives the place.
    config::set_env("DATABASE_URL", "sqlite://configured.db?mode=rwc");
    run_async([] { return init_sqlite(std::nullopt); });
    EXPECT_TRUE(exists(env.path("configured.db")));
    EXPECT_TRUE(exists(env.path(".korvi_vault.key")));
    EXPECT_FALSE(exists(env.path("com.korvi.desktop")));

    // "sqlite:" without "//" has no database path: no vault, no key, plain file.
    std::filesystem::remove(env.path(".korvi_vault.key"));
    open_file(env.path("plain.db"))->execute_batch("CREATE TABLE p (v)");
    config::set_env("DATABASE_URL", "sqlite:plain.db");
    SqlitePool pool = run_async([] { return init_sqlite(std::nullopt); });
    EXPECT_FALSE(pool.options().key);
    EXPECT_FALSE(exists(env.path(".korvi_vault.key")));
    EXPECT_TRUE(is_plaintext_sqlite(env.path("plain.db")));
}

TEST(SqliteInit, LocationRule) {
    SqliteFileEnv env;
    // Both unset: the folder is made in the current folder.
    EXPECT_EQ(resolve_sqlite_url(std::nullopt), "sqlite://./com.korvi.desktop/korvi.db?mode=rwc");
    EXPECT_TRUE(std::filesystem::is_directory(env.path("com.korvi.desktop")));
    // A blank URL is the same as none; a given one is kept as it is.
    config::set_env("LOCALAPPDATA", env.path("local"));
    EXPECT_EQ(resolve_sqlite_url(std::string(" ")), "sqlite://" + env.path("local") + "/com.korvi.desktop/korvi.db?mode=rwc");
    // With both variables set, APPDATA wins over LOCALAPPDATA.
    config::set_env("APPDATA", env.path("roaming"));
    EXPECT_EQ(resolve_sqlite_url(std::nullopt), "sqlite://" + env.path("roaming") + "/com.korvi.desktop/korvi.db?mode=rwc");
    // Trimming decides whether a URL counts as blank; the value handed back keeps its outer
    // spaces.
    EXPECT_EQ(resolve_sqlite_url(std::string(" sqlite://x.db ")), " sqlite://x.db ");
    // The development file wins and nothing is created.
    std::filesystem::create_directory(env.path("desktop"));
    std::ofstream(env.path("desktop/korvi.db"));
    // Clears what the earlier calls may have made, so the last check can tell whether the folder
    // is created again.
    std::filesystem::remove_all(env.path("roaming"));
    EXPECT_EQ(resolve_sqlite_url(std::nullopt), "sqlite://desktop/korvi.db?mode=rwc");
    EXPECT_FALSE(exists(env.path("roaming")));

    struct PathCase {
        const char* url;
        std::optional<std::string> path;
    };
    const PathCase paths[] = {
        {"sqlite::memory:", std::nullopt},
        {"sqlite://file::memory:?cache=shared", std::nullopt},
        {"sqlite:plain.db", std::nullopt},
        {"sqlite://a/b.db?mode=rwc", "a/b.db"},
        {"sqlite://%41.db", "%41.db"},
        {"sqlite:///abs.db", "/abs.db"},
    };
    for (const PathCase& c : paths) EXPECT_EQ(sqlite_database_path(c.url), c.path) << c.url;
}

}  // namespace
}  // namespace korvi::db
