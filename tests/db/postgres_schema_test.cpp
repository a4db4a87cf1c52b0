/*
 * Checks how the schema script is cut into statements and what connect_postgres leaves in a real
 * database. The first two tests work on text alone. The other three create a database of their
 * own, bring it into a starting state with plain SQL, and only then call connect_postgres, because
 * connecting already runs the schema step. The results are read back through the cluster helper
 * rather than through the pool, so a test can look at the catalog with other rights than the
 * pool's user has.
 */
#include "db/postgres_schema.hpp"
#include "postgres_test_util.hpp"
#include "support/postgres_cluster.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

using namespace korvi::db;
using korvi::db::testing::AsyncRunner;
using korvi::db::testing::CapturedLog;
using korvi::test::PostgresCluster;

namespace {

// Everything the schema step can change, one line per column, index and
// constraint, in a fixed order.
std::string catalog(const PostgresCluster& pg, const std::string& url) {
    // The coalesce calls matter because || with a NULL operand gives NULL and string_agg skips
    // NULLs: without them a column lacking a length or default would drop out of the comparison
    // unnoticed. A VARCHAR(64) key named id in table t gives "col t.id character varying(64) NO "
    // with an empty default at the end. The outer coalesce turns a schema with no objects into an
    // empty string.
    return pg.query_value(url, R"SQL(
        SELECT coalesce(string_agg(x, E'\n' ORDER BY x), '') FROM (
            SELECT 'col ' || table_name || '.' || column_name || ' ' || data_type ||
                   coalesce('(' || character_maximum_length || ')', '') || ' ' || is_nullable || ' ' ||
                   coalesce(column_default, '') AS x
              FROM information_schema.columns WHERE table_schema = 'public'
            UNION ALL SELECT 'idx ' || indexdef FROM pg_indexes WHERE schemaname = 'public'
            UNION ALL SELECT 'con ' || conrelid::regclass || ' ' || conname || ' ' || pg_get_constraintdef(oid)
              FROM pg_constraint WHERE connamespace = 'public'::regnamespace
        ) s)SQL");
}

// Returns the single value as text, whatever the query selects, so callers compare with strings
// such as "2", or "t" for a true boolean.
std::string count(const PostgresCluster& pg, const std::string& url, const std::string& sql) {
    return pg.query_value(url, sql);
}

// Keep this list in byte order, since it is joined and compared with a list sorted by the server.
// The underscore sorts before lower-case letters, which puts tbl_app_env_key_values ahead of
// tbl_app_environments.
const char* const kTables[] = {
    "tbl_app_env_key_values", "tbl_app_environments", "tbl_app_setting", "tbl_deleted_records",
    "tbl_documents", "tbl_folder_name", "tbl_new_tab", "tbl_recycle_bin", "tbl_request_history",
    "tbl_sync_logs", "tbl_user_mapping", "tbl_user_master", "tbl_wordspace", "tbl_workspace_feature_flags",
    "tbl_workspace_invites", "tbl_workspace_members",
};

}  // namespace

TEST(PostgresSchemaTest, NonCommentLinesAreKeptUnchangedAndCommentLinesDropped) {
    struct Case { std::string text; std::vector<std::string_view> lines; };
    // A line is dropped only when its first non-blank characters are two dashes; a single dash or
    // a note after other text does not count. Line ends go, including the \r of \r\n, but blanks
    // around the text stay. An empty line in the middle is kept, while a final newline adds no
    // empty line after it.
    const Case cases[] = {
        {"", {}},
        {"a\n-- note\n   -- indented note\nb", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"  kept  \n", {"  kept  "}},
        {"x INT, -- end-of-line note stays\n", {"x INT, -- end-of-line note stays"}},
        {"a\n\nb", {"a", "", "b"}},
        {"--only\n--comments", {}},
        {"- not a comment", {"- not a comment"}},
    };
    for (const auto& c : cases) EXPECT_EQ(collect_non_comment_lines(c.text), c.lines) << c.text;
}

TEST(PostgresSchemaTest, ScriptSplitsIntoItsTwentyNineStatements) {
    auto statements = postgres_schema_statements();
    ASSERT_EQ(statements.size(), 29u);
    std::size_t tables = 0, indexes = 0;
    for (const auto& s : statements) {
        // rfind with position 0 is a prefix test, and its bool adds 0 or 1 to the counter. As 13
        // tables and 16 indexes make up the 29 statements, no statement of another kind can slip
        // in.
        tables += s.rfind("CREATE TABLE IF NOT EXISTS ", 0) == 0;
        indexes += s.rfind("CREATE INDEX IF NOT EXISTS ", 0) == 0;
        for (auto line : collect_non_comment_lines(s)) EXPECT_NE(line.substr(0, 2), "--") << s;
    }
    EXPECT_EQ(tables, 13u);
    EXPECT_EQ(indexes, 16u);
    auto it = std::find_if(statements.begin(), statements.end(), [](const std::string& s) {
        return s.rfind("CREATE TABLE IF NOT EXISTS tbl_sync_logs", 0) == 0;
    });
    // ASSERT leaves the test here, so the iterator is never dereferenced at the end position.
    ASSERT_NE(it, statements.end());
    const std::string& sync_logs = *it;
    // Notes that follow a column on the same line belong to the statement text and must survive
    // the splitting.
    EXPECT_NE(sync_logs.find("-- PUSH, PULL, CREATE, UPDATE, DELETE\n"), std::string::npos);
    EXPECT_NE(sync_logs.find("-- folder, tab, collection, environment\n"), std::string::npos);
}

TEST(PostgresSchemaTest, EmptyDatabaseGetsEveryTableAndIndexAndASecondRunChangesNothing) {
    KORVI_REQUIRE_POSTGRES(pg);
    AsyncRunner runner(4);
    // Has to exist before connect_postgres runs, as the counts at the end include the messages of
    // that first run.
    CapturedLog log;
    std::string url = pg.create_database();
    // Declared after runner, so the pool is destroyed first, while the runner still exists.
    PgPool pool = runner.run([&] { return connect_postgres(url); });

    std::string tables = pg.query_value(
        url, "SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables WHERE schemaname = 'public'");
    std::string expected;
    for (const char* t : kTables) expected += (expected.empty() ? "" : ",") + std::string(t);
    EXPECT_EQ(tables, expected);
    // The escaped underscore matches a literal one. Indexes that PostgreSQL creates for primary
    // keys and unique constraints under its default names, such as tbl_documents_pkey, are not
    // counted.
    EXPECT_EQ(count(pg, url, "SELECT count(*) FROM pg_indexes WHERE schemaname = 'public' AND indexname LIKE 'idx\\_%'"), "24");
    EXPECT_EQ(count(pg, url, "SELECT indexdef LIKE 'CREATE UNIQUE INDEX%' FROM pg_indexes WHERE indexname = 'idx_ws_feature_flag_uniq_pg'"), "t");
    std::string rows;
    // Joins one count per table, so 16 empty tables give sixteen zeros and a single row anywhere
    // changes the string.
    for (const char* t : kTables) rows += count(pg, url, std::string("SELECT count(*) FROM ") + t);
    EXPECT_EQ(rows, std::string(16, '0'));
    EXPECT_EQ(count(pg, url, "SELECT count(*) FROM information_schema.columns WHERE table_name = 'tbl_sync_logs' "
                             "AND column_name IN ('previous_state', 'new_state')"), "2");
    // The reference rules the services rely on.
    EXPECT_EQ(count(pg, url, "SELECT pg_get_constraintdef(oid) FROM pg_constraint WHERE conname = 'tbl_new_tab_folder_id_fkey'"),
              "FOREIGN KEY (folder_id) REFERENCES tbl_folder_name(id) ON DELETE SET NULL");
    // Deleting a folder also deletes its subfolders, whereas the rule checked above keeps the
    // folder's tabs and only clears their folder_id.
    EXPECT_EQ(count(pg, url, "SELECT pg_get_constraintdef(oid) FROM pg_constraint WHERE conname = 'tbl_folder_name_parent_id_fkey'"),
              "FOREIGN KEY (parent_id) REFERENCES tbl_folder_name(id) ON DELETE CASCADE");

    std::string before = catalog(pg, url);
    // The schema step ran once inside connect_postgres and runs again here by itself, hence two
    // "initialized" messages but only one "connected" message below.
    runner.run([&] { return init_postgres_schema(pool); });
    EXPECT_EQ(catalog(pg, url), before);
    EXPECT_EQ(log.times("info PostgreSQL cloud database schema initialized successfully."), 2u);
    EXPECT_EQ(log.times("info PostgreSQL remote async database connected and schema verified."), 1u);
}

TEST(PostgresSchemaTest, DatabaseOfAnOlderVersionIsUpgradedAndKeepsItsRows) {
    KORVI_REQUIRE_POSTGRES(pg);
    AsyncRunner runner(4);
    std::string url = pg.create_database();
    // These tables lack columns that the current schema has, and each row checked later is
    // inserted before the upgrade. The INSERTs without a column list depend on the column order
    // given here.
    pg.execute(url, R"SQL(
        CREATE TABLE tbl_user_master (id VARCHAR PRIMARY KEY, first_name VARCHAR NOT NULL DEFAULT '',
            email VARCHAR NOT NULL UNIQUE, password VARCHAR NOT NULL DEFAULT '');
        CREATE TABLE tbl_wordspace (id VARCHAR PRIMARY KEY, user_id VARCHAR NOT NULL, name VARCHAR NOT NULL);
        CREATE TABLE tbl_app_environments (id VARCHAR PRIMARY KEY, user_id VARCHAR NOT NULL,
            workspace_id VARCHAR NOT NULL, name VARCHAR NOT NULL);
        CREATE TABLE tbl_folder_name (id VARCHAR PRIMARY KEY, user_id VARCHAR NOT NULL,
            app_env_id VARCHAR NOT NULL, name VARCHAR NOT NULL);
        CREATE TABLE tbl_new_tab (id VARCHAR PRIMARY KEY, app_env_id VARCHAR NOT NULL, name VARCHAR NOT NULL,
            method_name VARCHAR NOT NULL);
        CREATE TABLE tbl_sync_logs (id VARCHAR(64) PRIMARY KEY, user_id VARCHAR NOT NULL, action VARCHAR(16) NOT NULL,
            entity_type VARCHAR(32) NOT NULL);
        CREATE TABLE tbl_workspace_invites (id VARCHAR(64) PRIMARY KEY, workspace_id VARCHAR(64) NOT NULL,
            inviter_user_id VARCHAR NOT NULL REFERENCES tbl_user_master (id),
            invitee_user_id VARCHAR REFERENCES tbl_user_master (id));
        CREATE TABLE tbl_documents (id VARCHAR PRIMARY KEY, legacy_note TEXT);
        INSERT INTO tbl_user_master (id, email) VALUES ('u1', 'a@example.test');
        INSERT INTO tbl_folder_name VALUES ('f1', 'u1', 'e1', 'Folder');
        INSERT INTO tbl_new_tab VALUES ('t1', 'e1', 'Tab', 'GET');
        INSERT INTO tbl_sync_logs VALUES ('s1', 'u1', 'PUSH', 'tab');
        INSERT INTO tbl_workspace_invites VALUES ('i1', 'w1', 'u1', 'u1');
        INSERT INTO tbl_documents VALUES ('d1', 'kept');
    )SQL");

    PgPool pool = runner.run([&] { return connect_postgres(url); });

    // concat_ws leaves out NULL arguments, so without coalesce the result would be just "f1" and a
    // NULL could not be told from a missing field.
    EXPECT_EQ(pg.query_value(url, "SELECT concat_ws('|', id, coalesce(parent_id, 'NULL'), coalesce(workspace_id, 'NULL')) FROM tbl_folder_name"),
              "f1|NULL|NULL");
    // The existing row receives "http" and "none" for the two added columns, while workspace_id
    // has no value to fill in and stays NULL.
    EXPECT_EQ(pg.query_value(url, "SELECT concat_ws('|', id, protocol, body_type, coalesce(workspace_id, 'NULL')) FROM tbl_new_tab"),
              "t1|http|none|NULL");
    // An upgraded database differs here from a new one, where parent_id has a cascading foreign
    // key.
    EXPECT_EQ(count(pg, url, "SELECT count(*) FROM pg_constraint WHERE conrelid = 'tbl_folder_name'::regclass AND contype = 'f'"), "0")
        << "the added parent_id carries no reference";
    // The older table was created with two foreign keys to tbl_user_master; the upgrade removes
    // both and leaves the invite row in place.
    EXPECT_EQ(count(pg, url, "SELECT count(*) FROM pg_constraint WHERE conrelid = 'tbl_workspace_invites'::regclass AND contype = 'f'"), "0");
    EXPECT_EQ(count(pg, url, "SELECT count(*) FROM tbl_workspace_invites"), "1");
    // The sync log of an older database can take the writes of every collection service.
    pg.execute(url, "INSERT INTO tbl_sync_logs (id, user_id, action, entity_type, previous_state, new_state) "
                    "VALUES ('s2', 'u1', 'UPDATE', 'tab', '{}', '{\"a\":1}')");
    EXPECT_EQ(count(pg, url, "SELECT count(*) FROM tbl_sync_logs"), "2");
    // A table of another shape is left as it is.
    EXPECT_EQ(pg.query_value(url, "SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM "
                                  "information_schema.columns WHERE table_name = 'tbl_documents'"),
              "id,legacy_note");
    EXPECT_EQ(count(pg, url, "SELECT legacy_note FROM tbl_documents"), "kept");
    // Tables that the older database did not have are created next to the upgraded ones.
    EXPECT_EQ(count(pg, url, "SELECT count(*) FROM pg_tables WHERE tablename = 'tbl_workspace_members'"), "1");
    // PostgreSQL prints the definition in its own form, with the VARCHAR column cast to text
    // inside lower(), so the expected string follows that and not the script's wording.
    EXPECT_EQ(count(pg, url, "SELECT indexdef FROM pg_indexes WHERE indexname = 'idx_user_master_email_lower'"),
              "CREATE INDEX idx_user_master_email_lower ON public.tbl_user_master USING btree (lower((email)::text))");
}

TEST(PostgresSchemaTest, UserWithoutCreateRightStillGetsAPool) {
    KORVI_REQUIRE_POSTGRES(pg);
    AsyncRunner runner(4);
    CapturedLog log;
    std::string url = pg.create_database();
    std::string db = PostgresCluster::database_name(url);
    // Roles belong to the whole cluster and not to one database, so one left by an earlier run
    // would make CREATE ROLE fail.
    pg.execute(pg.admin_url(), "DROP ROLE IF EXISTS schema_reader");
    pg.execute(pg.admin_url(), "CREATE ROLE schema_reader LOGIN PASSWORD 'reader-pw'");
    // Before PostgreSQL 15 every role could create objects in the public schema through PUBLIC;
    // revoking that gives the same starting point on each server version.
    pg.execute(url, "REVOKE CREATE ON SCHEMA public FROM PUBLIC");
    std::string reader_url = "postgres://schema_reader:reader-pw@" + pg.host() + ":" + std::to_string(pg.port()) + "/" + db;

    PgPool pool = runner.run([&] { return connect_postgres(reader_url); });
    // Shows that the pool is usable and really logged in as the restricted role, not as the owner
    // of the database.
    EXPECT_EQ(runner.run([&] { return pool.query("SELECT current_user"); }).text(0, 0), "schema_reader");
    // Being refused the right to create tables does not make connecting fail: the schema stays
    // empty, yet both messages are logged once, just as after a full run.
    EXPECT_EQ(count(pg, url, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0");
    EXPECT_EQ(log.times("info PostgreSQL cloud database schema initialized successfully."), 1u);
    EXPECT_EQ(log.times("info PostgreSQL remote async database connected and schema verified."), 1u);
    // The password is part of the connection URL, so logging that URL unmasked would be caught
    // here.
    EXPECT_EQ(log.text().find("reader-pw"), std::string::npos);
}
